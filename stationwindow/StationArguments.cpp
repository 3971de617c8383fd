// The command line, declared once with CLI11, which writes the help from the same declarations.
#include "stationwindow/StationArguments.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "station/UnitRecord.h"

namespace zubrel::stationwindow {

// Turns the command line into StationArguments and builds the text that ends its help. Options are
// bound straight to the fields of the result, so an option left out keeps that field's default.
// Help and bad input both leave through the one exception handler, which gives the caller a
// message and an exit status instead of printing. StationUsageFooter composes paragraphs separated
// by line feeds and passes them through Wrapped; its result is meant for the footer parameter
// here.
std::optional<StationArguments> ParseStationArguments(int argc, const char* const* argv,
                                                      std::string& message, int& exitStatus,
                                                      const std::string& footer) {
    StationArguments arguments;
    CLI::App app{
        "Zubrel32 Station: flashes each unit plugged into a watched port, a tile per port.",
        "zubrel32-station"};
    if (!footer.empty()) app.footer(footer);
    app.add_option("IMAGE", arguments.image, "the firmware image (.BIN)");
    app.add_option("--interface", arguments.interfaces,
                   "a port to watch, one unit behind it; repeat for every port")
        ->type_name("NAME");
    app.add_option("--record", arguments.record,
                   "the record of the units (JSON Lines); by default a file per day")
        ->type_name("PATH");
    // The check refuses any other word during the parse, so StationConsole::Begin can compare
    // against these exact spellings.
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
        // CLI11 reports a request for help by throwing as well, so the handler below also serves a
        // command line with nothing wrong in it.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        // exit writes to the two streams given, not to the console, and returns 0 for help.
        // Joining both gives the caller one message whichever stream was used.
        exitStatus = app.exit(error, out, err);
        message = out.str() + err.str();
        // Every CLI11 error code becomes the one status 64; the 0 of a help request is kept.
        if (exitStatus != 0) exitStatus = 64;
        return std::nullopt;
    }
    return arguments;
}

namespace {

// The words of `text` in lines of at most `columns`; a word longer than that has a line of its
// own. A line feed in `text` starts a paragraph.
std::string Wrapped(const std::string& text, std::size_t columns) {
    // An empty text gives an empty result; an empty paragraph gives a blank line.
    std::string out;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        std::istringstream words(paragraph);
        std::string line;
        for (std::string word; words >> word;) {
            // The 1 is the space before the word. With 10 columns, "abcd" and a word of 5 make
            // exactly 10 and share a line; a word of 6 makes 11 and starts the next. The test for
            // an empty line keeps an overlong word from putting a blank line before itself.
            if (!line.empty() && line.size() + 1 + word.size() > columns) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
        }
        // Writes the last line of the paragraph, which the loop has not yet put out.
        out += line + "\n";
    }
    return out;
}

}  // namespace

std::string StationUsageFooter(const std::string& portNames,
                               const std::vector<std::string>& portsHere,
                               const std::string& recordFolder, const std::string& choicesFile) {
    std::string text = "Ports (--interface NAME, one unit behind each) are named " + portNames;
    if (!portsHere.empty()) {
        text += "; this computer has";
        for (std::size_t at = 0; at < portsHere.size(); ++at) {
            // Names are quoted since they may hold spaces: two ports read as "eth0", "eth1".
            text += (at == 0 ? " " : ", ") + std::string("\"") + portsHere[at] + "\"";
        }
    }
    text +=
        ".\nThe record, a JSON line per unit, goes to --record PATH, else to a file per day in " +
        recordFolder + ": today " + station::DefaultRecordPath() + ".";
    // The leading line feed makes this a paragraph of its own in Wrapped.
    if (!choicesFile.empty()) {
        text += "\nThe window remembers the image and the ports it last started with in " +
                choicesFile + " (not the ports of --start with --interface).";
    }
    return Wrapped(text, 79);
}

}  // namespace zubrel::stationwindow
