// The parts of --help that differ between Linux and Windows: where the password lives and what
// refuses its file, Ctrl+C and the signals, and the exit statuses of an interrupted run. One
// implementation file per platform.
#pragma once

#include <string>

namespace zubrel::cli {

extern const std::string kExitStatusTable;
extern const char kPasswordHelp[];
extern const char kSignals[];
// The station's record when none is named, and how a station ends and what it exits with.
extern const char kStationRecordHelp[];
extern const char kStationEnd[];

}  // namespace zubrel::cli
