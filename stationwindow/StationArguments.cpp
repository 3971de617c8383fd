// The command line, declared once with CLI11, which writes the help from the same declarations.
#include "stationwindow/StationArguments.h"

#include <CLI/CLI.hpp>

namespace zubrel::stationwindow {

std::optional<StationArguments> ParseStationArguments(int argc, const char* const* argv,
                                                      std::string& message, int& exitStatus) {
    StationArguments arguments;
    CLI::App app{
        "Zubrel32 Station: flashes each unit plugged into a watched port, a tile per port.",
        "zubrel32-station"};
    app.add_option("IMAGE", arguments.image, "the firmware image (.BIN)");
    app.add_option("--interface", arguments.interfaces,
                   "a port to watch, one unit behind it; repeat for every port")
        ->type_name("NAME");
    app.add_option("--record", arguments.record,
                   "the record of the units (JSON Lines); by default a file per day")
        ->type_name("PATH");
    app.add_option("--serial", arguments.serial,
                   "a serial number per unit, scanned: off (the default), optional, or required "
                   "(a unit waits for its serial)")
        ->type_name("off|optional|required")
        ->check(CLI::IsMember({"off", "optional", "required"}));
    app.add_option("--serial-pattern", arguments.serialPattern,
                   "refuse a serial that this regular expression does not match whole")
        ->type_name("REGEX");
    app.add_flag("--start", arguments.start,
                 "start at once with IMAGE and the ports named, as a station's shortcut does");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        exitStatus = app.exit(error, out, err);
        message = out.str() + err.str();
        if (exitStatus != 0) exitStatus = 64;
        return std::nullopt;
    }
    return arguments;
}

}  // namespace zubrel::stationwindow
