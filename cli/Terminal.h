// What the command line asks of the console it runs in. One implementation file per platform.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zubrel::cli {

// Readies the standard streams before anything is printed and returns the arguments as UTF-8.
// Linux: a write to a pipe nobody reads fails instead of ending the program (SIGPIPE ignored).
// Windows: standard output and error in binary mode (a line ends in LF alone, as on Linux), the
// console's output page UTF-8 while the program runs, the arguments from the wide command line.
std::vector<std::string> PrepareConsole(int argc, char** argv);

// True when standard output is a terminal that can take the live lines' escape sequences
// (cursor up, erase line).
bool StandardOutputTakesLiveLines();
// True when standard output is systemd's journal (a service's): $JOURNAL_STREAM names it.
bool StandardOutputIsJournal();
// True when standard input is a terminal a question can be answered on.
bool StandardInputIsTerminal();

// The next line typed on standard input; nothing at the end of input or as soon as Ctrl+C has
// been pressed, also when it came just before the wait began.
std::optional<std::string> ReadLineUnlessInterrupted();

struct TerminalSize {
    int columns = 80;
    int rows = 24;
    bool operator==(const TerminalSize& other) const {
        return columns == other.columns && rows == other.rows;
    }
};
// The size of the terminal standard output is, asked anew at each call (the window may have been
// resized); nothing when it is not a terminal.
std::optional<TerminalSize> StandardOutputSize();

// While it lives, the keys typed on the terminal of standard input reach the program one by one
// and unechoed, so that a view can draw the typed text itself; Ctrl+C stays an interrupt. Does
// nothing when standard input is not a terminal, or not in the foreground.
class UnechoedTyping {
public:
    UnechoedTyping();
    ~UnechoedTyping();
    UnechoedTyping(const UnechoedTyping&) = delete;
    UnechoedTyping& operator=(const UnechoedTyping&) = delete;
    bool Active() const { return saved_ != nullptr; }

private:
    struct SavedMode;
    std::unique_ptr<SavedMode> saved_;
};

// The keys typed since the last call, as UTF-8 (Enter as "\r", Backspace as "\x7f" or "\b"),
// waiting until there are some; nothing at the end of input or as soon as Ctrl+C has been pressed.
std::optional<std::string> ReadKeysUnlessInterrupted();

}  // namespace zubrel::cli
