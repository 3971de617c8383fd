// What the station window shows of a snapshot, as words and colour roles: a tile per port and the
// tally. No toolkit, so any window draws the same texts; the window only lays them out.
#pragma once

#include <cstdint>
#include <string>

#include "station/StationEngine.h"

namespace zubrel::stationwindow {

// A tile's colour, named by what it means; TileColours gives the colours.
enum class ColourRole { Waiting, Flashing, Passed, Failed, Refused, PassedEarlier };

struct TileView {
    std::string port;      // "eth1"
    std::string state;     // "WAITING", "FLASHING", ...: large, readable from a step away
    std::string detail;    // "plug a unit", "block 0x1A00", "remove the unit", the device's text
    std::string mac;       // the unit's link-layer address, or empty
    std::string serial;    // the unit's serial number (or the next unit's), or empty
    std::string lastUnit;  // "last unit 41.2 s", or empty
    ColourRole role = ColourRole::Waiting;
    int percent = -1;       // of the image sent, while flashing; -1: no bar
    bool canRetry = false;  // a failed or earlier-passed tile offers Retry
    bool operator==(const TileView& other) const;
    bool operator!=(const TileView& other) const { return !(*this == other); }
};

TileView DescribePort(const station::PortSnapshot& port);

struct TallyView {
    std::string passed;    // "Passed 12"
    std::string failed;    // "Failed 1"
    std::string passedEarlier;  // "Passed earlier 2": units not flashed again; empty when none
    std::string perHour;   // "38.0 units/hour"; none in the first minute
    std::string running;   // "Running 0:19:12"
    std::string stopping;  // why nothing new starts, or empty
    std::string record;    // why record lines wait to be written, or empty
    std::string warning;   // the engine's last warning (logins refused in a row), or empty
    // "settings changed on disk since 10:02 UTC: restart or reload to use them", or empty.
    std::string settings;
};

TallyView DescribeTally(const station::StationSnapshot& snapshot);

// Colours as 0xRRGGBB. Passed is light and failed is dark, so that the two differ in brightness
// as well as in hue, for an operator who does not tell red from green; the text on each has a
// contrast of at least 4.5 to 1.
struct TileColours {
    std::uint32_t background;
    std::uint32_t text;
};
TileColours ColoursOf(ColourRole role);

// The WCAG contrast ratio of two colours, 1 to 21.
double ContrastRatio(std::uint32_t one, std::uint32_t other);

}  // namespace zubrel::stationwindow
