// The station's terminal view as lines: the layouts tried from the roomiest (a line per port,
// long reasons wrapped onto the rows left) to the densest (ports listed by state).
#include "cli/StationScreen.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "stationwindow/StationTexts.h"

namespace zubrel::cli {

namespace {

using station::PortPhase;
using station::StationSnapshot;
using stationwindow::TileView;

// Widths are reckoned with kGap and the text is built with kGapText, so the two have to stay the
// same length.
constexpr int kGap = 2;
// PadRight fills a state up to this width but does not cut one, so a longer state word would push
// the columns after it out of line.
constexpr int kStateWidth = 8;  // "FLASHING", the longest state
// Six pairs of hex digits and the five separators between them: 6 * 2 + 5.
constexpr int kMacWidth = 17;
constexpr int kLeastDetail = 24;  // the optional columns go before the text gets narrower
// A detail column narrower than this gets one shortened line instead of wrapped ones. It also
// keeps Wrap away from a width of zero.
constexpr int kLeastWrapWidth = 12;
// Three bytes in UTF-8 but one column on the screen, which is why FitWidth takes away one column
// for it and not three.
constexpr char kEllipsis[] = "\xE2\x80\xA6";
const std::string kGapText(kGap, ' ');

// In UTF-8 the bytes after a character's first have the top bits 10, so each byte that fails this
// test starts a character.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset after the first `columns` characters.
std::size_t OffsetAfter(const std::string& text, int columns) {
    // It stops at the first byte of the character after the last one taken, so no character is
    // split. In "aéb" (bytes 61 C3 A9 62) two columns give offset 3; a text with fewer characters
    // gives its whole size.
    std::size_t offset = 0;
    int taken = 0;
    while (offset < text.size()) {
        if (!IsContinuationByte(text[offset])) {
            if (taken == columns) break;
            ++taken;
        }
        ++offset;
    }
    return offset;
}

// Control bytes become blanks one for one, so a line break or an escape in a device's text cannot
// break the layout or move the cursor. The bytes of UTF-8 characters, 0x80 and up, stay as they
// are.
std::string Clean(const std::string& text) {
    std::string clean = text;
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return clean;
}

// The padding counts characters, not bytes. A text already wider comes back unchanged, so callers
// that need an exact width use FitWidth first.
std::string PadRight(const std::string& text, int columns) {
    return text +
           std::string(static_cast<std::size_t>(std::max(0, columns - DisplayWidth(text))), ' ');
}

std::string PadLeft(const std::string& text, int columns) {
    return std::string(static_cast<std::size_t>(std::max(0, columns - DisplayWidth(text))), ' ') +
           text;
}

std::string TrimEnd(std::string text) {
    // With nothing but blanks the search gives npos, and npos + 1 is 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The phases whose text the operator must read, in the order they are listed.
constexpr PortPhase kWithReason[] = {PortPhase::Failed, PortPhase::Refused, PortPhase::Gone,
                                     PortPhase::PassedEarlier, PortPhase::AwaitingSerial};
// Every phase, for the ports listed by phase: what needs a hand first.
constexpr PortPhase kListedOrder[] = {
    PortPhase::Failed,         PortPhase::Refused,  PortPhase::Gone,     PortPhase::PassedEarlier,
    PortPhase::AwaitingSerial, PortPhase::Flashing, PortPhase::Checking, PortPhase::Identifying,
    PortPhase::Passed,         PortPhase::Waiting};

bool HasReason(PortPhase phase) {
    return std::find(std::begin(kWithReason), std::end(kWithReason), phase) !=
           std::end(kWithReason);
}

// Words on lines of `columns`; a word longer than a line is cut across lines.
std::vector<std::string> Wrap(const std::string& text, int columns) {
    // Reading by words folds runs of blanks into one, and a text without words gives no lines at
    // all. `columns` must be at least 1: with 0 the cut below would take nothing and its loop
    // would not end.
    std::vector<std::string> lines;
    std::string line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The line so far is closed before a long word is cut, and the word's remainder goes on as
        // an ordinary word. At 4 columns "ab cdefghij k" becomes "ab", "cdef", "ghij", "k".
        while (DisplayWidth(word) > columns) {
            if (!line.empty()) lines.push_back(line);
            line.clear();
            const std::size_t cut = OffsetAfter(word, columns);
            lines.push_back(word.substr(0, cut));
            word.erase(0, cut);
        }
        if (word.empty()) continue;
        if (line.empty()) {
            line = word;
        } else if (DisplayWidth(line) + 1 + DisplayWidth(word) <= columns) {
            line += " " + word;
        } else {
            lines.push_back(line);
            line = word;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// `text` on at most `most` lines of `columns`, the last one ending in an ellipsis when cut.
std::vector<std::string> WrapInto(const std::string& text, int columns, int most) {
    // `most` must be at least 1, since most - 1 is used as an index; PortTable::Lines calls this
    // only with more than one line to give.
    std::vector<std::string> lines = Wrap(text, columns);
    if (static_cast<int>(lines.size()) <= most) return lines;
    std::string rest;
    // The last line allowed is joined with all that follows it, which is wider than `columns`, so
    // FitWidth adds the ellipsis. At 3 columns and two lines, "a b", "c d", "e" becomes "a b", "c
    // …".
    for (std::size_t i = static_cast<std::size_t>(most) - 1; i < lines.size(); ++i) {
        rest += (rest.empty() ? "" : " ") + lines[i];
    }
    lines.resize(static_cast<std::size_t>(most));
    lines.back() = FitWidth(rest, columns);
    return lines;
}

// A port with its texts cleaned and ready to measure. The layouts work from these rows alone, so a
// new column starts here and in RowsOf.
struct PortRow {
    PortPhase phase = PortPhase::Waiting;
    TileView tile;
    std::string progress;  // "45%" while flashing, else how long the last unit took
    std::string percent;   // "45%" while flashing, else empty
    bool reason = false;   // failed, refused or gone: its text is what the operator must read
};

// The rows keep the snapshot's order. Texts are cleaned here, before any width is taken from them.
std::vector<PortRow> RowsOf(const StationSnapshot& snapshot) {
    std::vector<PortRow> rows;
    for (const station::PortSnapshot& port : snapshot.ports) {
        PortRow row;
        row.tile = stationwindow::DescribePort(port);
        row.tile.port = Clean(row.tile.port);
        row.tile.detail = Clean(row.tile.detail);
        row.phase = port.phase;
        // The serial stands before the detail, so a narrow column shortens the detail first.
        if (!row.tile.serial.empty())
            row.tile.detail = Clean(row.tile.serial) + "  " + row.tile.detail;
        // A negative percentage means there is none to show, and negative seconds mean no unit has
        // been timed. Progress then stays empty, and PortTable drops the column when that holds
        // for all the rows.
        if (row.tile.percent >= 0) {
            row.percent = std::to_string(row.tile.percent) + "%";
            row.progress = row.percent;
        } else if (port.lastUnitSeconds >= 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f s", port.lastUnitSeconds);
            row.progress = seconds;
        }
        // True for all five phases in kWithReason, so a unit that passed earlier and a port
        // awaiting its serial also get spare lines for their text.
        row.reason = HasReason(port.phase);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Starting at 1 keeps the name column at least one wide even without rows or names.
int WidestName(const std::vector<PortRow>& rows) {
    int widest = 1;
    for (const PortRow& row : rows) widest = std::max(widest, DisplayWidth(row.tile.port));
    return widest;
}

// A line per port: name, state, progress, MAC, text; the MAC, then the progress, left out when
// the text would get too narrow.
class PortTable {
public:
    // `brief`: the name, the state and the text alone.
    PortTable(const std::vector<PortRow>& rows, int columns, bool brief) : columns_(columns) {
        // The name column is capped so that the gap and the state still fit beside it: at 20
        // columns a name gets at most 20 - 2 - 8 = 10.
        name_ = std::min(WidestName(rows), std::max(1, columns - kGap - kStateWidth));
        bool anyProgress = false;
        bool anyMac = false;
        for (const PortRow& row : rows) {
            progress_ = std::max(progress_, DisplayWidth(row.progress));
            anyProgress = anyProgress || !row.progress.empty();
            anyMac = anyMac || !row.tile.mac.empty();
        }
        // A column no port fills is left out.
        const int progress = anyProgress && !brief ? kGap + progress_ : 0;
        const int mac = anyMac && !brief ? kGap + kMacWidth : 0;
        const int fixed = name_ + kGap + kStateWidth;
        // With names of 4 and a progress of 5, the fixed part is 14, the progress 7, the MAC 19
        // and the last gap 2. At 80 columns 38 are left for the text, so both show; at 60 only 18
        // would be left, so the MAC goes and the text gets 37; at 40 both go and it gets 24.
        if (columns - (fixed + progress + mac + kGap) >= kLeastDetail) {
            showProgress_ = progress > 0;
            showMac_ = mac > 0;
        } else if (columns - (fixed + progress + kGap) >= kLeastDetail) {
            showProgress_ = progress > 0;
        }
        // Where the text starts, and so how far its wrapped lines are indented. It can lie beyond
        // the terminal's edge, in which case DetailWidth is 0.
        detailColumn_ = fixed + (showProgress_ ? progress : 0) + (showMac_ ? mac : 0) + kGap;
    }

    int DetailWidth() const { return std::max(0, columns_ - detailColumn_); }

    // Gives at least one line and at most `mostLines`, or one when that is lower. Lines after the
    // first hold only the indent and more of the text.
    std::vector<std::string> Lines(const PortRow& row, int mostLines) const {
        std::string head = PadRight(FitWidth(row.tile.port, name_), name_) + kGapText +
                           PadRight(row.tile.state, kStateWidth);
        if (showProgress_) head += kGapText + PadLeft(row.progress, progress_);
        if (showMac_) head += kGapText + PadRight(row.tile.mac, kMacWidth);
        head += kGapText;
        std::vector<std::string> details{FitWidth(row.tile.detail, DetailWidth())};
        if (mostLines > 1 && DetailWidth() >= kLeastWrapWidth) {
            details = WrapInto(row.tile.detail, DetailWidth(), mostLines);
            // An empty detail wraps to no lines, but the port still needs the one with its name
            // and state.
            if (details.empty()) details.emplace_back();
        }
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < details.size(); ++i) {
            const std::string start =
                i == 0 ? head : std::string(static_cast<std::size_t>(detailColumn_), ' ');
            // The blanks go before the line is fitted; otherwise padding alone could count as too
            // wide and cost the state its last letter. The fitting is still needed, as the name,
            // the state and the gaps can exceed a very narrow terminal.
            lines.push_back(FitWidth(TrimEnd(start + details[i]), columns_));
        }
        return lines;
    }

private:
    int columns_;
    int name_ = 1;
    // Starts at the width of "100%", so the column does not widen as a percentage grows; longer
    // times such as "12.3 s" do widen it.
    int progress_ = 4;
    bool showProgress_ = false;
    bool showMac_ = false;
    int detailColumn_ = 0;
};

// Lines for `rows` within `most` lines: each its own, the reasons wrapped onto the lines left.
std::vector<std::string> TableLines(const std::vector<PortRow>& rows, int columns, int most,
                                    bool brief = false) {
    const PortTable table(rows, columns, brief);
    // The lines beyond one per row, given out from the top. With 3 rows and 6 lines, the first row
    // with a reason may take 4; if it takes 3, one spare line is left for the rows below. Callers
    // pass no more rows than `most`.
    int spare = most - static_cast<int>(rows.size());
    std::vector<std::string> lines;
    for (const PortRow& row : rows) {
        const std::vector<std::string> own = table.Lines(row, row.reason ? 1 + spare : 1);
        spare -= static_cast<int>(own.size()) - 1;
        lines.insert(lines.end(), own.begin(), own.end());
    }
    return lines;
}

// Several ports a line, as "eth4  FLASHING  45%" cells, in the ports' order.
std::vector<std::string> GridLines(const std::vector<PortRow>& rows, int columns, bool percent) {
    const int name = std::min(WidestName(rows), std::max(1, columns - 1 - kStateWidth));
    const int cell = name + 1 + kStateWidth + (percent ? 1 + 4 : 0);
    // n cells need n cells' width and n - 1 gaps, so one more gap is added before dividing. At 80
    // columns with names of 4, a cell with a percentage is 18 wide and 82 / 20 gives 4 a line;
    // without it the cell is 13 and 82 / 15 gives 5. The lower bound of 1 keeps the loop below
    // moving.
    const std::size_t perLine =
        static_cast<std::size_t>(std::max(1, (columns + kGap) / (cell + kGap)));
    std::vector<std::string> lines;
    for (std::size_t first = 0; first < rows.size(); first += perLine) {
        std::string line;
        for (std::size_t i = first; i < std::min(rows.size(), first + perLine); ++i) {
            std::string text = PadRight(FitWidth(rows[i].tile.port, name), name) + " " +
                               PadRight(rows[i].tile.state, kStateWidth);
            // A port that is not flashing gets four blanks here, so the cells stay aligned.
            if (percent) text += " " + PadLeft(rows[i].percent, 4);
            line += (line.empty() ? "" : kGapText) + PadRight(text, cell);
        }
        lines.push_back(FitWidth(TrimEnd(line), columns));
    }
    return lines;
}

// Every port's name under its state, each state on its own lines when they fit, else one after
// the other; what still does not fit is counted ("+5 more").
std::vector<std::string> ByStateLines(const std::vector<PortRow>& rows, int columns, int most) {
    // `name` tells port names from state words: only names count as hidden ports, and a state word
    // gets the wider gap before it.
    struct Token {
        std::string text;
        bool name;
    };
    std::vector<std::vector<Token>> groups;
    // A phase missing from kListedOrder would drop its ports from this view without counting them,
    // so a new phase has to be added there too.
    for (const PortPhase phase : kListedOrder) {
        std::vector<Token> group;
        for (const PortRow& row : rows) {
            if (row.phase != phase) continue;
            if (group.empty()) group.push_back({row.tile.state, false});
            group.push_back({FitWidth(row.tile.port, columns), true});
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    // Breaks the groups into lines, reckoning the same separators that `join` writes below; the
    // two must change together. A group that runs over a line goes on in the next without its
    // state word repeated.
    const auto flow = [&](bool groupPerLine) {
        std::vector<std::vector<Token>> lines(1);
        int width = 0;
        for (const std::vector<Token>& group : groups) {
            for (std::size_t i = 0; i < group.size(); ++i) {
                const int separator = lines.back().empty() ? 0 : (i == 0 ? kGap : 1);
                const int taken = DisplayWidth(group[i].text);
                // A token wider than the terminal still goes on the current line when that is
                // empty; otherwise a blank line would be left before it.
                if ((i == 0 && groupPerLine && !lines.back().empty()) ||
                    (width > 0 && width + separator + taken > columns)) {
                    lines.emplace_back();
                    width = 0;
                }
                width += (width == 0 ? 0 : separator) + taken;
                lines.back().push_back(group[i]);
            }
        }
        return lines;
    };
    std::vector<std::vector<Token>> lines = flow(true);
    if (static_cast<int>(lines.size()) > most) lines = flow(false);
    const auto join = [](const std::vector<Token>& line) {
        std::string text;
        for (const Token& token : line) {
            text += (text.empty() ? "" : (token.name ? " " : kGapText)) + token.text;
        }
        return text;
    };
    if (static_cast<int>(lines.size()) > most) {
        int hidden = 0;
        for (std::size_t i = static_cast<std::size_t>(most); i < lines.size(); ++i) {
            for (const Token& token : lines[i]) hidden += token.name ? 1 : 0;
        }
        // `most` is 0 on a terminal of one row; then no lines remain, the loop below is skipped
        // and the ports are not shown.
        lines.resize(static_cast<std::size_t>(std::max(0, most)));
        // Tokens are taken off the last line until the count fits, and each name taken adds to it.
        // At 20 columns with 3 hidden, "WAITING eth6 eth7" is too long for "+3 more"; without eth7
        // it becomes "WAITING eth6 +4 more", exactly 20. A line emptied this way takes the count
        // regardless, and FitWidth shortens it.
        while (!lines.empty()) {
            std::vector<Token>& last = lines.back();
            const std::string more = "+" + std::to_string(hidden) + " more";
            if (DisplayWidth(join(last)) + 1 + DisplayWidth(more) <= columns || last.empty()) {
                last.push_back({more, true});
                break;
            }
            hidden += last.back().name ? 1 : 0;
            last.pop_back();
        }
    }
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const std::vector<Token>& line : lines) texts.push_back(FitWidth(join(line), columns));
    return texts;
}

// The grid, and below it the reasons on the lines left; the grid's percentages give way when
// that shows more reasons.
std::vector<std::string> GridAndReasons(const std::vector<PortRow>& rows, int columns, int most) {
    // Failed units first, then refusals, then ports that are gone.
    std::vector<PortRow> reasons;
    for (const PortPhase phase : kWithReason) {
        for (const PortRow& row : rows) {
            if (row.phase == phase) reasons.push_back(row);
        }
    }
    const bool anyFlashing = std::any_of(rows.begin(), rows.end(),
                                         [](const PortRow& row) { return !row.percent.empty(); });
    std::vector<std::string> lines = GridLines(rows, columns, anyFlashing);
    const std::vector<std::string> denser = GridLines(rows, columns, false);
    // How many reasons would get a line of their own below this grid.
    const auto shownReasons = [&](const std::vector<std::string>& grid) {
        return std::min(reasons.size(), static_cast<std::size_t>(
                                            std::max(0, most - static_cast<int>(grid.size()))));
    };
    // Ten ports at 80 columns with names of 4 take 3 lines with percentages and 2 without. With 5
    // lines and 3 reasons, the denser grid shows all three instead of two, so it is taken.
    if (static_cast<int>(lines.size()) > most || shownReasons(denser) > shownReasons(lines)) {
        lines = denser;
    }
    // An empty result tells LayOutStation to list the ports by state. It cannot be mistaken for a
    // grid, since this is called only when there is at least one port.
    if (static_cast<int>(lines.size()) > most) return {};
    const int left = most - static_cast<int>(lines.size());
    if (static_cast<int>(reasons.size()) <= left) {
        const std::vector<std::string> own = TableLines(reasons, columns, left, true);
        lines.insert(lines.end(), own.begin(), own.end());
    } else if (left > 0) {
        // One line is held back to name the ports whose reasons do not fit. With 5 reasons and 3
        // lines, two are shown and the third begins "+3 more:"; with a single line left only the
        // names appear.
        std::vector<PortRow> shown(reasons.begin(), reasons.begin() + (left - 1));
        const std::vector<std::string> own = TableLines(shown, columns, left - 1, true);
        lines.insert(lines.end(), own.begin(), own.end());
        std::string more = "+" + std::to_string(reasons.size() - shown.size()) + " more:";
        for (std::size_t i = shown.size(); i < reasons.size(); ++i) {
            more += " " + reasons[i].tile.port;
        }
        lines.push_back(FitWidth(more, columns));
    }
    return lines;
}

// The first of `texts` that fits, else the last one shortened.
std::string FirstThatFits(const std::vector<std::string>& texts, int columns) {
    // `texts` must hold at least one, and they go from the wordiest to the shortest, since the
    // first that fits is taken.
    for (const std::string& text : texts) {
        if (DisplayWidth(text) <= columns) return text;
    }
    return FitWidth(texts.back(), columns);
}

// Empty parts are skipped with their separator, so a count with nothing to say leaves no double
// gap.
std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!part.empty()) text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

// The window's words, abbreviated on a narrow terminal.
std::string TallyText(const StationSnapshot& snapshot, int columns) {
    const stationwindow::TallyView tally = stationwindow::DescribeTally(snapshot);
    const std::string stopping = tally.stopping.empty() ? "" : "Stopping";
    // The running text without its first word. If it holds no blank, npos + 1 is 0 and the whole
    // text stays.
    const std::string time = tally.running.substr(tally.running.find(' ') + 1);
    const std::string rate = tally.perHour.substr(0, tally.perHour.find(' ')) + "/h";
    // The last form puts the stopping word before the rate and the time, so these two are cut
    // first when even that is too wide.
    return FirstThatFits(
        {Joined({tally.passed, tally.failed, tally.passedEarlier, tally.perHour, tally.running,
                 tally.stopping},
                kGapText),
         Joined({tally.passed, tally.failed, tally.passedEarlier, tally.perHour, tally.running,
                 stopping},
                kGapText),
         Joined({tally.passed, tally.failed, tally.passedEarlier, tally.perHour, time, stopping},
                " "),
         Joined({tally.passed, tally.failed, tally.passedEarlier, rate, time, stopping}, " "),
         Joined({tally.passed, tally.failed, tally.passedEarlier, stopping, rate, time}, " ")},
        columns);
}

// One line, so the first that applies wins: what is being typed, the answer to the last line,
// closing, a record that cannot be written, the last warning in the list, stopping, and then the
// hints.
std::string FootText(const StationSnapshot& snapshot, const FootLine& foot, int columns) {
    const bool serials = snapshot.serial != station::SerialRule::Off;
    if (!foot.typed.empty()) {
        const std::string prompt = serials ? "> " : "retry: ";
        const std::string typed = Clean(foot.typed);
        const int room = columns - DisplayWidth(prompt);
        if (DisplayWidth(typed) <= room) return FitWidth(prompt + typed, columns);
        // The end of the typed text, where the cursor is, stays in view.
        const int keep = std::max(0, room - 1);
        const std::size_t from = OffsetAfter(typed, DisplayWidth(typed) - keep);
        return FitWidth(prompt + kEllipsis + typed.substr(from), columns);
    }
    if (!foot.answer.empty()) return FitWidth(foot.answer, columns);
    if (foot.closing) return FitWidth("Closing every session", columns);
    // What the operator must look at outlasts the hints.
    if (!snapshot.recordProblem.empty()) {
        return FitWidth(snapshot.recordProblem + " (" + std::to_string(snapshot.recordLinesKept) +
                            " line(s) kept until it can be written)",
                        columns);
    }
    if (!snapshot.warnings.empty()) return FitWidth(snapshot.warnings.back(), columns);
    if (snapshot.stopping) {
        return FitWidth("Ctrl+C again closes the running sessions at once", columns);
    }
    if (foot.canType && serials) {
        return FirstThatFits({"Scan or type PORT SERIAL and Enter; a failed port's name retries "
                              "it; Ctrl+C stops",
                              "PORT SERIAL, Enter: serial; port name: retry; Ctrl+C: stop",
                              "PORT SERIAL; port: retry; Ctrl+C"},
                             columns);
    }
    if (foot.canType) {
        return FirstThatFits({"Type a failed port's name and Enter to retry it; Ctrl+C stops",
                              "Type a failed port's name to retry it; Ctrl+C stops",
                              "Port name, Enter: retry; Ctrl+C: stop"},
                             columns);
    }
    return FitWidth("Ctrl+C stops", columns);
}

}  // namespace

// Counts characters rather than bytes, one column each, by the same rule as OffsetAfter, so
// measuring and cutting agree.
int DisplayWidth(const std::string& text) {
    return static_cast<int>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

// Cleans the text even when it fits, so control bytes do not get through in what it returns.
// "eth10" at 4 columns gives "eth…", at 1 the ellipsis alone, and at 0 or less nothing.
std::string FitWidth(const std::string& text, int columns) {
    std::string clean = Clean(text);
    if (DisplayWidth(clean) <= columns) return clean;
    if (columns <= 0) return {};
    return clean.substr(0, OffsetAfter(clean, columns - 1)) + kEllipsis;
}

// Gives at most size.rows lines, with the foot last; there are fewer when the ports leave rows
// free. A caller that needs the foot at the bottom of the screen has to place it there.
std::vector<std::string> LayOutStation(const StationSnapshot& snapshot, const FootLine& foot,
                                       TerminalSize size) {
    // A size of zero or less counts as 1, so the layouts have a column to work with.
    const int columns = std::max(1, size.columns);
    const int rows = std::max(1, size.rows);
    // With 24 rows the ports get 22; with 3 they get one beside the tally and the foot; with 2 the
    // tally goes; with 1 only the foot is left.
    const bool showTally = rows >= 3;
    const int portRows = rows - 1 - (showTally ? 1 : 0);
    const std::vector<PortRow> ports = RowsOf(snapshot);

    std::vector<std::string> lines;
    if (static_cast<int>(ports.size()) <= portRows) {
        lines = TableLines(ports, columns, portRows);
    } else {
        lines = GridAndReasons(ports, columns, portRows);
        if (lines.empty()) lines = ByStateLines(ports, columns, portRows);
    }
    if (showTally) lines.push_back(TallyText(snapshot, columns));
    lines.push_back(FootText(snapshot, foot, columns));
    return lines;
}

// Takes as many lines as there are ports, whatever the terminal's height, plus the tally. The
// table gets no spare lines, so long reasons are shortened and not wrapped.
std::vector<std::string> LayOutClosing(const StationSnapshot& snapshot, int columns) {
    columns = std::max(1, columns);
    const std::vector<PortRow> ports = RowsOf(snapshot);
    std::vector<std::string> lines = TableLines(ports, columns, static_cast<int>(ports.size()));
    station::StationSnapshot ended = snapshot;
    ended.stopping = false;  // said while it ran; now it has stopped
    lines.push_back(TallyText(ended, columns));
    return lines;
}

// Takes "PORT", "retry PORT" or "PORT SERIAL", and returns the text to show, which is empty for a
// blank line. `act` is called at most once, and not at all for a port the snapshot does not hold.
std::string AnswerTyped(
    const std::string& line, const StationSnapshot& snapshot,
    const std::function<station::ActionResult(const station::StationAction&)>& act) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    if (words.empty()) return {};
    const auto known = [&](const std::string& name) {
        return std::any_of(snapshot.ports.begin(), snapshot.ports.end(),
                           [&](const station::PortSnapshot& one) { return one.port == name; });
    };
    if (words.size() == 2 && words[0] == "retry") words.erase(words.begin());
    // With one port, a scan names no port.
    if (words.size() == 1 && snapshot.ports.size() == 1 && !known(words[0]) &&
        snapshot.serial != station::SerialRule::Off) {
        words.insert(words.begin(), snapshot.ports.front().port);
    }
    // Taken only after the words have been changed, as inserting or erasing would leave this
    // reference invalid.
    const std::string& port = words.front();
    if (!known(port) || words.size() > 2) {
        std::string names;
        for (const station::PortSnapshot& one : snapshot.ports) {
            names += (names.empty() ? "" : ", ") + one.port;
        }
        return port + ": no such port; ports: " + names;
    }
    // A second word is a serial. When it is not taken, the action's own text is the answer.
    if (words.size() == 2) {
        const station::ActionResult scanned =
            act(station::StationAction::Serial(port, words[1], "terminal"));
        return port + ": " + (scanned.done ? "serial " + words[1] + " taken" : scanned.text);
    }
    if (!act(station::StationAction::Retry(port, "terminal")).done) {
        return port + ": no failed unit to retry there";
    }
    return port + ": its unit is flashed again at the next probe";
}

// Keys may arrive in pieces cut anywhere, so the typed text and the state of an escape sequence
// carry over between calls. One call can complete several lines, blank ones included: "\r\n" ends
// a line and then an empty one, which AnswerTyped answers with nothing.
std::vector<std::string> TypedLineEditor::Feed(const std::string& keys) {
    constexpr std::size_t kLongestLine = 256;
    std::vector<std::string> entered;
    for (const char c : keys) {
        const auto byte = static_cast<unsigned char>(c);
        // Arrow and function keys come as several bytes, which must not end up in the typed text.
        // The byte after the escape is swallowed either way; '[' or 'O' means more will follow.
        if (escape_ == Escape::Started) {
            escape_ = (c == '[' || c == 'O') ? Escape::Sequence : Escape::None;
            continue;
        }
        if (escape_ == Escape::Sequence) {
            // Digits and semicolons inside a sequence lie below 0x40, so they do not end it. The
            // Delete key's "\x1b[3~" ends at '~' (0x7E), an arrow's "\x1b[A" at 'A'.
            if (byte >= 0x40 && byte <= 0x7E) escape_ = Escape::None;
            continue;
        }
        if (c == '\x1b') {
            escape_ = Escape::Started;
        } else if (c == '\r' || c == '\n') {
            entered.push_back(typed_);
            typed_.clear();
        } else if (c == '\x7f' || c == '\b') {
            while (!typed_.empty() && IsContinuationByte(typed_.back())) typed_.pop_back();
            // The character's continuation bytes are gone by now and this takes its first byte, so
            // one key press removes a whole "é".
            if (!typed_.empty()) typed_.pop_back();
        } else if (c == '\x15') {
            typed_.clear();
        } else if (byte >= 0x20 && typed_.size() < kLongestLine) {
            typed_ += c;
        }
    }
    return entered;
}

}  // namespace zubrel::cli
