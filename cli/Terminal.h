// What the command line asks of the console it runs in. One implementation file per platform.
#pragma once

namespace zubrel::cli {

// True when standard output is a terminal that can take the live lines' escape sequences
// (cursor up, erase line).
bool StandardOutputTakesLiveLines();
// True when standard input is a terminal a question can be answered on.
bool StandardInputIsTerminal();

}  // namespace zubrel::cli
