// Terminals on Linux: any tty takes the escape sequences.
#include "cli/Terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "cli/Interrupt.h"

namespace zubrel::cli {

// Linux passes the arguments as the bytes typed. A reader that went away (`| head`) must not
// end the program unseen: every command's write then fails, and the command says so with its
// exit status.
std::vector<std::string> PrepareConsole(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return std::vector<std::string>(argv, argv + argc);
}

bool StandardOutputTakesLiveLines() { return ::isatty(STDOUT_FILENO) == 1; }

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects to the journal.
bool StandardOutputIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat output {};
    if (stream == nullptr || ::fstat(STDOUT_FILENO, &output) != 0) return false;
    char* end = nullptr;
    const unsigned long long device = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':') return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    return end != inodeText && *end == '\0' && device == output.st_dev && inode == output.st_ino;
}

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// A Ctrl+C that lands between the check and a blocking read would be lost: the read waits in
// short slices instead.
std::optional<std::string> ReadLineUnlessInterrupted() {
    for (;;) {
        if (Interrupt::Requested()) return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 50);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return std::nullopt;
    }
    std::string line;
    if (!std::getline(std::cin, line) || Interrupt::Requested()) return std::nullopt;
    return line;
}

std::optional<TerminalSize> StandardOutputSize() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return std::nullopt;
    }
    return TerminalSize{size.ws_col, size.ws_row};
}

struct UnechoedTyping::SavedMode {
    termios mode;
};

// A process in the background that changes the terminal's mode is stopped (SIGTTOU): only the
// foreground one takes the keys.
UnechoedTyping::UnechoedTyping() {
    termios mode{};
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() ||
        ::tcgetattr(STDIN_FILENO, &mode) != 0) {
        return;
    }
    termios unechoed = mode;
    unechoed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    unechoed.c_cc[VMIN] = 1;
    unechoed.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &unechoed) != 0) return;
    saved_ = std::make_unique<SavedMode>(SavedMode{mode});
}

UnechoedTyping::~UnechoedTyping() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
}

std::optional<std::string> ReadKeysUnlessInterrupted() {
    for (;;) {
        if (Interrupt::Requested()) return std::nullopt;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 50);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char keys[256];
        const ssize_t got = ::read(STDIN_FILENO, keys, sizeof keys);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || Interrupt::Requested()) return std::nullopt;
        return std::string(keys, static_cast<std::size_t>(got));
    }
}

}  // namespace zubrel::cli
