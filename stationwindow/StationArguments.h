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
// `message` (the help, or what was wrong) has been printed.
std::optional<StationArguments> ParseStationArguments(int argc, const char* const* argv,
                                                      std::string& message, int& exitStatus);

}  // namespace zubrel::stationwindow
