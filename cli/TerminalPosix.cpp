// Terminals on Linux: any tty takes the escape sequences.
#include <unistd.h>

#include "cli/Terminal.h"

namespace zubrel::cli {

bool StandardOutputTakesLiveLines() { return ::isatty(STDOUT_FILENO) == 1; }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace zubrel::cli
