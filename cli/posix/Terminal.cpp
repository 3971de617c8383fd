// Terminals on Linux: any tty takes the escape sequences.
#include "cli/Terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

}  // namespace zubrel::cli
