// What the station's terminal view shows, as lines for a terminal of a given size: no line wider
// than its columns, never more lines than its rows, whatever the number of ports. The words are
// the station window's (stationwindow/StationTexts.h); only the layout is the terminal's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/Terminal.h"
#include "station/RunningStation.h"

namespace zubrel::cli {

// The line at the foot of the view.
struct FootLine {
    bool canType = false;  // standard input is the terminal: a port's name typed retries it
    std::string typed;     // typed, not entered yet
    std::string answer;    // to the last line entered, until the next key
    bool closing = false;  // a second Ctrl+C: the running sessions are being closed
};

// The view while the station runs: the ports, the tally, the foot line (last), which also says
// what the record cannot write and the engine's warnings. With more ports
// than rows, several ports share a line and the failed, refused and gone ones get their text on
// the rows left; when even that does not fit, the ports are listed by state.
std::vector<std::string> LayOutStation(const station::StationSnapshot& snapshot,
                                       const FootLine& foot, TerminalSize size);

// What stays on the terminal once the station has ended: a line per port and the tally.
std::vector<std::string> LayOutClosing(const station::StationSnapshot& snapshot, int columns);

// The answer to a line typed on the view, the action asked through `act` (by "terminal"): a
// port's name (or "retry NAME") retries its failed unit; "NAME SERIAL", or with one port a
// "SERIAL" that is no port's name, gives the port's unit its serial (a scanner types it); empty
// for an empty line.
std::string AnswerTyped(
    const std::string& line, const station::StationSnapshot& snapshot,
    const std::function<station::ActionResult(const station::StationAction&)>& act);

// Columns a text takes on a terminal: one a character (UTF-8 code point).
int DisplayWidth(const std::string& text);
// The text in at most `columns`, its end replaced by an ellipsis when it is longer; control
// characters (a device's text may hold any) become spaces.
std::string FitWidth(const std::string& text, int columns);

// The keys typed onto the foot line: text, Backspace, Ctrl+U (the whole line), Enter; the
// escape sequences of arrows and function keys are dropped.
class TypedLineEditor {
public:
    // The lines these keys entered, in order.
    std::vector<std::string> Feed(const std::string& keys);
    const std::string& Typed() const { return typed_; }

private:
    std::string typed_;
    enum class Escape { None, Started, Sequence } escape_ = Escape::None;
};

}  // namespace zubrel::cli
