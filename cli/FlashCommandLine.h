// The options of zubrel32-flash, declared in one place with their help.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/Commands.h"

namespace zubrel::cli {

// The station command's options from its arguments (those after "station"), a --config file
// read as the command line reads it; false, with the reason in `error`, for bad usage.
bool ParseStationOptions(const std::vector<std::string>& arguments, StationOptions& options,
                         std::string& error);

// What each subcommand runs once its options are read; tests put their own in.
struct FlashCommands {
    std::function<int(const ListOptions&)> list = RunList;
    std::function<int(const InspectOptions&)> inspect = RunInspect;
    std::function<int(const ProgramOptions&)> program = RunProgram;
    std::function<int(const StationOptions&)> station = RunStation;
    std::function<int(const RecordOptions&)> record = RunRecord;
};

// Parses the command line, runs the command and returns the exit status. Help goes to `out`,
// a usage error to `err` as "zubrel32-flash: <why>".
int RunFlashCommandLine(int argc, char** argv);
int RunFlashCommandLine(int argc, char** argv, const FlashCommands& commands, std::ostream& out,
                        std::ostream& err);

}  // namespace zubrel::cli
