// Terminals on Linux: any tty takes the escape sequences.
#include <unistd.h>

#include "cli/Terminal.h"

namespace zubrel::cli {

// Linux passes the arguments as the bytes typed; the streams need nothing.
std::vector<std::string> PrepareConsole(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool StandardOutputTakesLiveLines() { return ::isatty(STDOUT_FILENO) == 1; }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace zubrel::cli
