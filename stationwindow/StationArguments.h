// The station window's command line: zubrel32-station [IMAGE] [--interface NAME]...
// [--record PATH] [--serial off|optional|required] [--serial-pattern REGEX] [--start].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zubrel::stationwindow {

struct StationArguments {
    std::string image;
    std::vector<std::string> interfaces;
    std::string record;
    bool start = false;          // start at once, with nothing for the operator to choose
    std::string serial = "off";  // a serial number per unit: "off", "optional", "required"
    std::string serialPattern;
};

// The arguments, or nothing when the program should end at once with `exitStatus` after
// `message` (the help, or what was wrong) has been printed. The help ends with `footer`.
std::optional<StationArguments> ParseStationArguments(int argc, const char* const* argv,
                                                      std::string& message, int& exitStatus,
                                                      const std::string& footer = {});

// What the help says after the options, in lines of at most 79 columns: how this system names a
// port (`portNames`) and the ports this computer has now, where the record goes when --record
// names none (`recordFolder`, where the record of the day is), and where the window keeps its
// choices (`choicesFile`).
std::string StationUsageFooter(const std::string& portNames,
                               const std::vector<std::string>& portsHere,
                               const std::string& recordFolder, const std::string& choicesFile);

}  // namespace zubrel::stationwindow
