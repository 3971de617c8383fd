// The options of zubrel32-flash, declared in one place with their help.
#pragma once

#include <string>
#include <vector>

#include "cli/Commands.h"

namespace zubrel::cli {

// The station command's options from its arguments (those after "station"), a --config file
// read as the command line reads it; false, with the reason in `error`, for bad usage.
bool ParseStationOptions(const std::vector<std::string>& arguments, StationOptions& options,
                         std::string& error);

// Parses the command line, runs the command and returns the exit status.
int RunFlashCommandLine(int argc, char** argv);

}  // namespace zubrel::cli
