// What the command line asks of the console it runs in. One implementation file per platform.
#pragma once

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

}  // namespace zubrel::cli
