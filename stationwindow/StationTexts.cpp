// The tiles' and the tally's words.
#include "stationwindow/StationTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zubrel::stationwindow {

namespace {

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Relative luminance, 0 for black to 1 for white: each sRGB channel is made linear first, then
// weighted by how bright the eye sees it, green most and blue least.
double Luminance(std::uint32_t colour) {
    const auto channel = [](std::uint32_t value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour >> 16 & 0xFF) + 0.7152 * channel(colour >> 8 & 0xFF) +
           0.0722 * channel(colour & 0xFF);
}

}  // namespace

bool TileView::operator==(const TileView& other) const {
    return port == other.port && state == other.state && detail == other.detail &&
           mac == other.mac && lastUnit == other.lastUnit && role == other.role &&
           percent == other.percent && canRetry == other.canRetry && serial == other.serial;
}

TileView DescribePort(const station::PortSnapshot& port) {
    using station::PortPhase;
    TileView tile;
    tile.port = port.port;
    tile.mac = port.mac;
    if (port.lastUnitSeconds >= 0) tile.lastUnit = Format("last unit %.1f s", port.lastUnitSeconds);
    switch (port.phase) {
        case PortPhase::Waiting:
            tile.state = "WAITING";
            tile.detail = port.text.empty() ? "plug a unit" : port.text;
            tile.role = ColourRole::Waiting;
            tile.mac.clear();  // the unit that left
            break;
        case PortPhase::Flashing: {
            tile.state = "FLASHING";
            tile.role = ColourRole::Flashing;
            tile.percent = port.payloadBytes > 0
                               ? static_cast<int>(
                                     100LL * std::clamp(port.acceptedBytes, 0, port.payloadBytes) /
                                     port.payloadBytes)
                               : 0;
            char block[32];
            std::snprintf(block, sizeof block, "block 0x%X", port.blockAddress);
            tile.detail = port.blockAddress >= 0 ? block : "logging in";
            if (!port.link) tile.detail = port.text;  // the cable is out: the session waits
            break;
        }
        case PortPhase::Passed:
            tile.state = "PASSED";
            tile.detail = port.text.empty() ? "remove the unit" : port.text;
            tile.role = ColourRole::Passed;
            break;
        case PortPhase::Failed:
            tile.state = "FAILED";
            tile.detail = port.text;
            tile.role = ColourRole::Failed;
            tile.canRetry = true;
            break;
        case PortPhase::Refused:
            tile.state = "REFUSED";
            tile.detail = port.text;
            tile.role = ColourRole::Refused;
            break;
        case PortPhase::Gone:
            tile.state = "GONE";
            tile.detail = port.text;
            tile.role = ColourRole::Refused;
            tile.mac.clear();
            break;
        case PortPhase::Identifying:
            tile.state = "FOUND";
            tile.detail = port.text;
            tile.role = ColourRole::Waiting;
            break;
        case PortPhase::Checking:
            tile.state = "CHECKING";
            tile.detail = "checking: the line's own step runs";
            tile.role = ColourRole::Flashing;
            tile.percent = 100;
            break;
        case PortPhase::PassedEarlier:
            tile.state = "EARLIER";
            tile.detail = port.text;
            tile.role = ColourRole::PassedEarlier;
            tile.canRetry = true;
            break;
        case PortPhase::AwaitingSerial:
            tile.state = "SCAN";
            tile.detail = "scan the serial";
            tile.role = ColourRole::Refused;
            break;
    }
    tile.serial = port.serial;
    // A refused scan outlasts the phase's own words until a serial is taken or the unit leaves.
    if (!port.serialProblem.empty()) {
        tile.detail = port.serialProblem + (tile.detail.empty() ? "" : "; " + tile.detail);
    }
    return tile;
}

TallyView DescribeTally(const station::StationSnapshot& snapshot) {
    TallyView tally;
    tally.passed = "Passed " + std::to_string(snapshot.passed);
    tally.failed = "Failed " + std::to_string(snapshot.failed);
    if (snapshot.passedEarlier > 0) {
        tally.passedEarlier = "Passed earlier " + std::to_string(snapshot.passedEarlier);
    }
    tally.perHour = snapshot.unitsPerHour < 0 ? "-- units/hour"
                                              : Format("%.1f units/hour", snapshot.unitsPerHour);
    const long whole = static_cast<long>(snapshot.secondsRunning);
    char running[48];
    std::snprintf(running, sizeof running, "Running %ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    tally.running = running;
    if (snapshot.stopping) tally.stopping = "Stopping: no new unit starts; running units finish";
    if (tally.stopping.empty() && snapshot.pause == "draining") {
        tally.stopping = "Paused: finishing the units on the fixtures; no new unit starts";
    } else if (tally.stopping.empty() && snapshot.pause == "drained") {
        tally.stopping = "Paused: no new unit starts until the station is resumed";
    }
    if (!snapshot.recordProblem.empty()) {
        tally.record = snapshot.recordProblem + "; " + std::to_string(snapshot.recordLinesKept) +
                       " line(s) kept to write once it can be";
    }
    if (!snapshot.warnings.empty()) tally.warning = snapshot.warnings.back();
    if (snapshot.configChangedSince.size() >= 16) {
        tally.settings = "settings changed on disk since " +
                         snapshot.configChangedSince.substr(11, 5) +
                         " UTC: restart or reload to use them";
        // Said where every front-end says a warning, when there is no other.
        if (tally.warning.empty()) tally.warning = tally.settings;
    }
    return tally;
}

TileColours ColoursOf(ColourRole role) {
    switch (role) {
        case ColourRole::Waiting:
            return {0xD8D8D8, 0x202020};  // light grey
        case ColourRole::Flashing:
            return {0x1A4E9C, 0xFFFFFF};  // mid-dark blue
        case ColourRole::Passed:
            return {0x9BEA9B, 0x000000};  // light green
        case ColourRole::Failed:
            return {0x7A0010, 0xFFFFFF};  // dark red
        case ColourRole::Refused:
            return {0xF2B33D, 0x000000};  // amber
        case ColourRole::PassedEarlier:
            return {0xD6C4EE, 0x000000};  // light violet: done, but not by this port now
    }
    return {0xD8D8D8, 0x202020};
}

double ContrastRatio(std::uint32_t one, std::uint32_t other) {
    const double a = Luminance(one);
    const double b = Luminance(other);
    // The lighter colour goes on top, so the order of the arguments does not matter. The 0.05
    // keeps black from dividing by zero: white on black is 1.05 / 0.05 = 21, and equal colours
    // give 1.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

}  // namespace zubrel::stationwindow
