// The options of zubrel32-flash, declared in one place with their help.
#pragma once

namespace zubrel::cli {

// Parses the command line, runs the command and returns the exit status.
int RunFlashCommandLine(int argc, char** argv);

}  // namespace zubrel::cli
