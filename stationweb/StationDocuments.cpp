// The status, the metrics and the units, each built from a snapshot or the record alone.
#include "stationweb/StationDocuments.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "station/PortMachine.h"
#include "stationwindow/StationTexts.h"

namespace zubrel::stationweb {

namespace {

using station::PortPhase;
using stationwindow::ColourRole;

// MetricsText walks this list, so a phase missing from it would have no line in the metrics even
// with ports in it.
constexpr std::array<PortPhase, 10> kPhases = {PortPhase::Waiting,        PortPhase::Identifying,
                                               PortPhase::AwaitingSerial, PortPhase::Flashing,
                                               PortPhase::Checking,       PortPhase::Passed,
                                               PortPhase::Failed,         PortPhase::Refused,
                                               PortPhase::PassedEarlier,  PortPhase::Gone};

std::string Colour(std::uint32_t rgb) {
    // Room for "#", six digits and the closing NUL. The mask drops the top byte, which could make
    // eight digits; the padding turns 0x1A2B into "#001A2B".
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}

// These names go out in the status as each tile's "role", so changing one changes what the API's
// readers see.
const char* RoleName(ColourRole role) {
    switch (role) {
        case ColourRole::Waiting:
            return "waiting";
        case ColourRole::Flashing:
            return "flashing";
        case ColourRole::Passed:
            return "passed";
        case ColourRole::Failed:
            return "failed";
        case ColourRole::Refused:
            return "refused";
        case ColourRole::PassedEarlier:
            return "passed-earlier";
    }
    return "waiting";
}

// Colours and texts come from the same stationwindow functions as the tile itself, so nothing
// about a tile is decided here.
Json TileJson(const stationwindow::TileView& tile) {
    const stationwindow::TileColours colours = stationwindow::ColoursOf(tile.role);
    return {{"state", tile.state},
            {"detail", tile.detail},
            {"mac", tile.mac},
            {"serial", tile.serial},
            {"last_unit", tile.lastUnit},
            {"percent", tile.percent},
            {"can_retry", tile.canRetry},
            {"role", RoleName(tile.role)},
            {"background", Colour(colours.background)},
            {"colour", Colour(colours.text)}};
}

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string Label(const std::string& value) {
    // Built in one pass into a new string, so a backslash added here is not escaped a second time.
    // A line feed must become two characters, because a metric ends at its line's end.
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
}

std::string Number(double value) {
    char text[32];
    // Fifteen significant digits print 0.1 as "0.1", where seventeen would give
    // "0.10000000000000001". The longest result still fits the 32 bytes.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long DaysFromCivil(long year, unsigned month, unsigned day) {
    // Years are counted from March, so that the leap day comes last and shifts no month after it.
    // January and February belong to the year before: 1970-01-01 is counted in 1969.
    year -= month <= 2;
    // Integer division rounds towards zero, so negative years are moved down first to reach the
    // era below.
    const long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // March becomes month 0 and February month 11; the fraction gives the days before that month.
    // For 1 January it is (153 * 10 + 2) / 5 = 306, plus 1 - 1.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For that
    // last day: era 4, year 369 and day 306 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// Milliseconds since 1970 of a time in the record's form.
std::optional<double> RecordMilliseconds(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    // Brought into the full form first, so each part stands at a fixed place: in
    // "2026-12-15T06:00:00.250Z" the hour is at 11, the minute at 14, the second at 17 and the
    // milliseconds at 20.
    const std::optional<std::string> time = RecordTime(value.get<std::string>());
    if (!time) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        return std::stol(time->substr(at, length));
    };
    const long days = DaysFromCivil(number(0, 4), static_cast<unsigned>(number(5, 2)),
                                    static_cast<unsigned>(number(8, 2)));
    const long seconds = ((days * 24 + number(11, 2)) * 60 + number(14, 2)) * 60 + number(17, 2);
    return static_cast<double>(seconds * 1000 + number(20, 3));
}

// When a unit line stands for: its end; for a unit found unfinished, which has none, when it
// was found (or else when it started).
std::optional<std::string> UnitLineTime(const Json& line) {
    // The first field that holds a text decides. If that text is not a time, the later fields are
    // not tried and the line has no time.
    for (const char* field : {"ended", "found_unfinished", "started"}) {
        if (line.contains(field) && line[field].is_string()) {
            return RecordTime(line[field].get<std::string>());
        }
    }
    return std::nullopt;
}

// The unit lines of a record that ended (or were found unfinished) at or after `since`.
template <typename Each>
void EachUnitSince(std::istream& record, const std::string& since, const std::string& serial,
                   const Each& each) {
    std::string text;
    // Each chosen unit is handed on both as its original text, which the CSV writer reads, and
    // parsed, for the JSON answer. The other lines are passed over.
    while (std::getline(record, text)) {
        if (std::optional<Json> unit = UnitSince(text, since, serial)) each(text, *unit);
    }
}

// What RecordTime finds wrong with a text, for SinceTime to say.
enum class TimeProblem { None, Shape, NoZone, Day, Clock };

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; ReadRecordTime tests that before it calls.
int DaysInMonth(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// Reads a text into the record's one full form and sets `out` only when nothing is wrong. The
// shape is settled first, so the later steps can cut and convert at fixed places; then come the
// day, the clock and the zone.
TimeProblem ReadRecordTime(const std::string& text, std::string& out) {
    // The shape, digit by digit: "dddd-dd-dd" then optionally "Tdd:dd", ":dd", ".d{1,3}", "Z".
    const auto digits = [&](std::size_t at, std::size_t count) {
        // Looks at the text with its Z still on, while the rest looks at the copy without it. The
        // places are the same in both, and a Z is not a digit.
        if (at + count > text.size()) return false;
        for (std::size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        }
        return true;
    };
    std::string time = text;
    const bool zoned = !time.empty() && time.back() == 'Z';
    if (zoned) time.pop_back();
    const std::string& t = time;
    const auto at = [&](std::size_t i, char c) { return i < t.size() && t[i] == c; };
    if (!(digits(0, 4) && at(4, '-') && digits(5, 2) && at(7, '-') && digits(8, 2))) {
        return TimeProblem::Shape;
    }
    const std::string day = t.substr(0, 10);
    std::size_t next = 10;
    // A day alone starts at midnight, so as a lower bound it takes in the whole day.
    std::string clock = "T00:00:00";
    if (next < t.size()) {
        // Hours and minutes come together: "2026-12-15T06" has the wrong shape.
        if (!(at(10, 'T') && digits(11, 2) && at(13, ':') && digits(14, 2))) {
            return TimeProblem::Shape;
        }
        // Six characters from the T on, "T06:30", are given their missing seconds; with seconds
        // present, nine are taken.
        clock = t.substr(10, 6) + ":00";
        next = 16;
        if (next < t.size() && t[next] == ':') {
            if (!digits(17, 2)) return TimeProblem::Shape;
            clock = t.substr(10, 9);
            next = 19;
        }
    }
    std::string millis = "000";
    if (next < t.size()) {
        // A fraction may follow seconds alone, and only those leave `next` at 19. "T06:30.5" and
        // any stray text after the minutes end here.
        if (!at(next, '.') || next != 19) return TimeProblem::Shape;
        const std::size_t count = t.size() - next - 1;
        if (count < 1 || count > 3 || !digits(next + 1, count)) return TimeProblem::Shape;
        // Filled up with zeros on the right, as these are decimals: ".5" becomes "500" and ".25"
        // becomes "250".
        millis = t.substr(next + 1) + std::string(3 - count, '0');
    }
    // stoi cannot throw here, since each part has been found to be digits.
    const int year = std::stoi(day.substr(0, 4));
    const int month = std::stoi(day.substr(5, 2));
    const int dayOfMonth = std::stoi(day.substr(8, 2));
    if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > DaysInMonth(year, month)) {
        return TimeProblem::Day;
    }
    // The record never writes a leap second, so 60 is a mistake, not a second to wait for.
    if (std::stoi(clock.substr(1, 2)) > 23 || std::stoi(clock.substr(4, 2)) > 59 ||
        std::stoi(clock.substr(7, 2)) > 59) {
        return TimeProblem::Clock;
    }
    // A day alone is the UTC day; a clock without its Z could be any zone's.
    if (t.size() > 10 && !zoned) return TimeProblem::NoZone;
    // Each result has the same 24 characters from year to millisecond, so comparing two as texts
    // compares them as times. "2026-12-15" becomes "2026-12-15T00:00:00.000Z".
    out = day + clock + "." + millis + "Z";
    return TimeProblem::None;
}

}  // namespace

// Builds the status of the API and of the event stream from one snapshot, so its counts, ports and
// state belong to the same moment.
Json StatusJson(const station::StationSnapshot& snapshot, const StationFacts& facts) {
    const stationwindow::TallyView tally = stationwindow::DescribeTally(snapshot);
    Json status = {{"version", facts.version},
                   {"image", {{"name", facts.imageName}, {"sha256", facts.sha256}}},
                   {"record", facts.recordPath},
                   {"control", facts.control}};
    // Numbers for programs stand beside "words", the texts made for display. A negative rate means
    // there is none yet to tell and goes out as null, so that a reader does not take it for a
    // number.
    status["tally"] = {
        {"passed", snapshot.passed},
        {"failed", snapshot.failed},
        {"passed_earlier", snapshot.passedEarlier},
        {"attempts", snapshot.attempts},
        {"units_per_hour", snapshot.unitsPerHour < 0 ? Json() : Json(snapshot.unitsPerHour)},
        {"seconds_running", static_cast<long>(snapshot.secondsRunning)},
        {"stopping", snapshot.stopping},
        {"record_problem", snapshot.recordProblem},
        {"warnings", snapshot.warnings},
        {"words",
         {{"passed", tally.passed},
          {"failed", tally.failed},
          {"passed_earlier", tally.passedEarlier},
          {"per_hour", tally.perHour},
          {"running", tally.running},
          {"stopping", tally.stopping},
          {"record", tally.record},
          {"warning", tally.warning},
          {"settings", tally.settings}}}};
    // What a rollout waits for: "running", "draining" (units finish, none starts), "drained",
    // "stopping".
    if (!snapshot.imageSha256.empty()) {
        // Replaces the image from the facts, which is the one known at the start: a reload can
        // change it, and the snapshot follows.
        status["image"] = {{"name", snapshot.imageName},
                           {"path", snapshot.imagePath},
                           {"sha256", snapshot.imageSha256}};
    }
    // Unlike the two times after it, this goes out as it is: an empty hash stays an empty text,
    // while an empty time becomes null.
    status["config_sha256"] = snapshot.configSha256;
    status["config_changed_since"] =
        snapshot.configChangedSince.empty() ? Json() : Json(snapshot.configChangedSince);
    status["reloaded_at"] = snapshot.reloadedAt.empty() ? Json() : Json(snapshot.reloadedAt);
    // Stopping outweighs a pause: a station that is drained and then stopped reports "stopping".
    // Otherwise the snapshot's pause text is passed on unchanged.
    status["state"] = snapshot.stopping       ? "stopping"
                      : snapshot.pause.empty() ? "running"
                                               : snapshot.pause;
    Json ports = Json::array();
    for (const station::PortSnapshot& port : snapshot.ports) {
        // An unknown serial and the time of a last unit that does not exist yet are null. The tile
        // is worked out from the same port snapshot as the plain fields beside it.
        ports.push_back(
            {{"interface", port.port},
             {"phase", station::PhaseName(port.phase)},
             {"mac", port.mac},
             {"serial", port.serial.empty() ? Json() : Json(port.serial)},
             {"serial_problem", port.serialProblem},
             {"address", port.address},
             {"text", port.text},
             {"link", port.link},
             {"accepted", port.acceptedBytes},
             {"total", port.payloadBytes},
             {"last_unit_seconds", port.lastUnitSeconds < 0 ? Json() : Json(port.lastUnitSeconds)},
             {"tile", TileJson(stationwindow::DescribePort(port))}});
    }
    status["ports"] = std::move(ports);
    return status;
}

// Prometheus buckets are cumulative, so a time counts in each bucket whose bound it does not
// exceed. With bounds of 30 and 60, 45 seconds would raise the second alone; a time above all
// bounds shows in count and sum only.
void UnitSeconds::Add(double seconds) {
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
        if (seconds <= kBounds[i]) ++atMost[i];
    }
    ++count;
    sum += seconds;
}

// Gives nothing for a unit without an end, for a time that cannot be read and for an end before
// its start, as after a clock was set back; such a unit should not enter the histogram.
std::optional<double> UnitLineSeconds(const Json& line) {
    // Tested before the lookups below: reading a missing key from a const Json is undefined.
    if (!line.is_object() || !line.contains("started") || !line.contains("ended")) {
        return std::nullopt;
    }
    const std::optional<double> started = RecordMilliseconds(line["started"]);
    const std::optional<double> ended = RecordMilliseconds(line["ended"]);
    if (!started || !ended || *ended < *started) return std::nullopt;
    // From 06:00:00.000 to 06:01:30.500 is 90500 milliseconds, so 90.5 seconds.
    return (*ended - *started) / 1000.0;
}

// Writes the Prometheus text format, each metric's HELP and TYPE ahead of its samples. The text
// must end with a line feed, as StationApi adds one more metric straight after it.
std::string MetricsText(const station::StationSnapshot& snapshot, const StationFacts& facts,
                        const UnitSeconds& seconds) {
    std::ostringstream out;
    out << "# HELP zubrel32_station_info The station's version and image.\n"
        << "# TYPE zubrel32_station_info gauge\n"
        << "zubrel32_station_info{version=\"" << Label(facts.version) << "\",image=\""
        << Label(facts.imageName) << "\",sha256=\"" << Label(facts.sha256) << "\"} 1\n";
    // Gauges: a failed unit that passes later leaves the failed count.
    out << "# HELP zubrel32_units Units of this run by outcome, as the tally counts them.\n"
        << "# TYPE zubrel32_units gauge\n"
        << "zubrel32_units{outcome=\"passed\"} " << snapshot.passed << "\n"
        << "zubrel32_units{outcome=\"failed\"} " << snapshot.failed << "\n"
        << "zubrel32_units{outcome=\"passed-earlier\"} " << snapshot.passedEarlier << "\n";
    out << "# HELP zubrel32_units_total Units of this run that ended, by port and outcome.\n"
        << "# TYPE zubrel32_units_total counter\n";
    // The key holds the port first and the outcome second. A pair appears once the snapshot has an
    // entry for it, so a fresh run may show the heading alone.
    for (const auto& [key, count] : snapshot.endedByPortAndOutcome) {
        out << "zubrel32_units_total{outcome=\"" << Label(key.second) << "\",port=\""
            << Label(key.first) << "\"} " << count << "\n";
    }
    // Summed over the ports from the same map, so these units are also in zubrel32_units_total
    // under their outcome. This metric is there from the start, at 0.
    long interrupted = 0;
    for (const auto& [key, count] : snapshot.endedByPortAndOutcome) {
        if (key.second == "interrupted") interrupted += count;
    }
    out << "# HELP zubrel32_units_interrupted_total Units of this run whose session the station "
           "cut short.\n"
        << "# TYPE zubrel32_units_interrupted_total counter\n"
        << "zubrel32_units_interrupted_total " << interrupted << "\n"
        << "# HELP zubrel32_refusals_total Times a port refused what answered through it.\n"
        << "# TYPE zubrel32_refusals_total counter\n"
        << "zubrel32_refusals_total " << snapshot.refusals << "\n"
        << "# HELP zubrel32_checks_failed_total After-unit commands that did not pass.\n"
        << "# TYPE zubrel32_checks_failed_total counter\n"
        << "zubrel32_checks_failed_total " << snapshot.failedChecks << "\n";
    out << "# HELP zubrel32_sessions_total Sessions of this run, retries included.\n"
        << "# TYPE zubrel32_sessions_total counter\n"
        << "zubrel32_sessions_total " << snapshot.attempts << "\n";
    int running = 0;
    out << "# HELP zubrel32_ports Ports by phase.\n# TYPE zubrel32_ports gauge\n";
    // Each phase gets a line even with no port in it, so its series reads 0 instead of vanishing.
    // The count for Flashing is kept for the sessions running, written after the loop.
    for (const PortPhase phase : kPhases) {
        int count = 0;
        for (const station::PortSnapshot& port : snapshot.ports) count += port.phase == phase;
        if (phase == PortPhase::Flashing) running = count;
        out << "zubrel32_ports{phase=\"" << station::PhaseName(phase) << "\"} " << count << "\n";
    }
    out << "# HELP zubrel32_sessions_running Sessions running now.\n"
        << "# TYPE zubrel32_sessions_running gauge\n"
        << "zubrel32_sessions_running " << running << "\n";
    out << "# HELP zubrel32_unit_seconds Seconds from a unit's start to its end, this run.\n"
        << "# TYPE zubrel32_unit_seconds histogram\n";
    // Written as they stand: UnitSeconds::Add has already made the buckets cumulative, and adding
    // them up here would count units twice.
    for (std::size_t i = 0; i < UnitSeconds::kBounds.size(); ++i) {
        out << "zubrel32_unit_seconds_bucket{le=\"" << Number(UnitSeconds::kBounds[i]) << "\"} "
            << seconds.atMost[i] << "\n";
    }
    // The format wants the +Inf bucket equal to the count; it is what takes in the units slower
    // than the last bound.
    out << "zubrel32_unit_seconds_bucket{le=\"+Inf\"} " << seconds.count << "\n"
        << "zubrel32_unit_seconds_sum " << Number(seconds.sum) << "\n"
        << "zubrel32_unit_seconds_count " << seconds.count << "\n";
    out << "# HELP zubrel32_seconds_running Seconds since the station started.\n"
        << "# TYPE zubrel32_seconds_running gauge\n"
        << "zubrel32_seconds_running " << Number(std::floor(snapshot.secondsRunning)) << "\n";
    out << "# HELP zubrel32_record_unwritten_lines Record lines that could not be written yet "
           "(a full disk), kept in memory.\n"
        << "# TYPE zubrel32_record_unwritten_lines gauge\n"
        << "zubrel32_record_unwritten_lines " << snapshot.recordLinesKept << "\n";
    return out.str();
}

// For callers that need just the time or nothing; SinceTime reads by the same rules and also says
// what is wrong.
std::optional<std::string> RecordTime(const std::string& text) {
    std::string time;
    if (ReadRecordTime(text, time) != TimeProblem::None) return std::nullopt;
    return time;
}

// Called twice for one request: Refusal wants the reason, Serve the time. `why` is emptied on
// success, so it never keeps an older reason.
std::optional<std::string> SinceTime(const std::string& text, std::string& why) {
    std::string time;
    switch (ReadRecordTime(text, time)) {
        case TimeProblem::None:
            why.clear();
            return time;
        case TimeProblem::Shape:
            why = "since: give a UTC time as the record writes it, as 2026-12-15 or "
                  "2026-12-15T06:00:00Z";
            break;
        // The advice can repeat the text with a Z added, because ReadRecordTime reports a missing
        // zone only after all else was found right.
        case TimeProblem::NoZone:
            why = "since: " + text + " has no zone: the record's times are UTC, so add a Z (" +
                  text + "Z)";
            break;
        case TimeProblem::Day:
            // The shape was right to get this far, so the first ten characters are there and are
            // the day.
            why = "since: " + text.substr(0, 10) + " is not a day of the calendar";
            break;
        case TimeProblem::Clock:
            why = "since: " + text + " is not a time of day (00:00:00 to 23:59:59)";
            break;
    }
    return std::nullopt;
}

// Both the whole answers and those made in pieces choose their units here, so the filters mean the
// same in each.
std::optional<Json> UnitSince(const std::string& text, const std::string& since,
                              const std::string& serial) {
    // Exceptions are off, so a line that is not JSON, such as one cut off in the middle of a
    // write, gives a value that is no object and is skipped.
    Json line = Json::parse(text, nullptr, false);
    if (!line.is_object() || line.value("event", "") != "unit") return std::nullopt;
    // The serial must match in full and in case. An empty one filters nothing, so units without a
    // serial are then included.
    if (!serial.empty() && (!line.contains("serial") || line["serial"] != serial)) {
        return std::nullopt;
    }
    if (!since.empty()) {
        const std::optional<std::string> time = UnitLineTime(line);
        // Both are in the full form, so this text comparison goes by time, and a unit exactly at
        // `since` is kept. A line without a readable time is left out when a `since` is given, but
        // kept without one.
        if (!time || *time < since) return std::nullopt;
    }
    return line;
}

// The whole answer in one document, with every chosen unit in memory at once; UnitsJsonPieces
// makes the same content bit by bit.
Json UnitsJson(std::istream& record, const std::string& since, const std::string& recordPath,
               const std::string& serial) {
    Json units = Json::array();
    EachUnitSince(record, since, serial, [&](const std::string&, const Json& line) {
        Json unit = line;
        // Each of these is a unit, so the key that says so tells the reader nothing. The line is
        // const, which is why a copy is changed.
        unit.erase("event");
        units.push_back(std::move(unit));
    });
    Json answer = {{"record", recordPath}};
    answer["since"] = since.empty() ? Json() : Json(since);
    answer["units"] = std::move(units);
    return answer;
}

// The chosen lines go to the CSV writer as the record has them, so the columns and the quoting are
// settled there.
std::string UnitsCsv(std::istream& record, const std::string& since, const std::string& serial) {
    std::string lines;
    EachUnitSince(record, since, serial, [&](const std::string& text, const Json&) {
        lines += text;
        lines += '\n';
    });
    std::istringstream chosen(lines);
    std::ostringstream csv;
    station::WriteCsv(chosen, csv);
    return csv.str();
}

}  // namespace zubrel::stationweb

namespace zubrel::stationweb {

namespace {

// About this much of an answer per piece: a few lines of the record each time.
constexpr std::size_t kPieceBytes = 16384;

// The record's lines on from where it stands, `each` called for every chosen unit, until
// `filling` has grown by a piece; false once the record is read to its end.
template <typename Each>
bool NextUnits(std::istream& record, const std::string& since, const std::string& serial,
               const std::string& filling, const Each& each) {
    // Only the growth counts, as the string may already hold something. `each` must append to this
    // very string: if it wrote elsewhere, the limit would not be reached and the rest of the
    // record would be read in one go.
    const std::size_t before = filling.size();
    std::string text;
    // The size is tested before a line is read; the other way round, the line read when the piece
    // is full would be lost. A piece may pass the limit by one unit, and with few matches one call
    // can read far through the record.
    while (filling.size() - before < kPieceBytes && std::getline(record, text)) {
        if (std::optional<Json> unit = UnitSince(text, since, serial)) each(text, *unit);
    }
    // Still good when the loop stopped for size, failed when getline found no more. If the piece
    // fills up exactly at the last line, one more call finds nothing and reports the end.
    return static_cast<bool>(record);
}

}  // namespace

// Each call appends the next part to `out` and returns true; false means that nothing was added
// and the answer is complete.
AnswerPieces UnitsJsonPieces(std::shared_ptr<std::istream> record, std::string since,
                             std::string recordPath, std::string serial) {
    enum class Stage { Opening, Units, Done };
    // Kept behind shared pointers because a lambda's own copies are const inside it, and so that
    // copies of the function go on from the same place in the same stream.
    auto stage = std::make_shared<Stage>(Stage::Opening);
    auto first = std::make_shared<bool>(true);
    return
        [record = std::move(record), since = std::move(since), recordPath = std::move(recordPath),
         serial = std::move(serial), stage, first](std::string& out) {
            // Used for each value on its own, so a unit with broken UTF-8 cannot throw halfway
            // through an answer whose beginning has been sent.
            const auto dump = [](const Json& value) {
                return value.dump(-1, ' ', false, Json::error_handler_t::replace);
            };
            switch (*stage) {
                case Stage::Opening:
                    // The keys in the order the whole document dumps them.
                    out += "{\"record\":" + dump(recordPath) +
                           ",\"since\":" + (since.empty() ? std::string("null") : dump(since)) +
                           ",\"units\":[";
                    *stage = Stage::Units;
                    return true;
                case Stage::Units:
                    // Takes the unit by value to be able to drop its "event" key.
                    if (NextUnits(*record, since, serial, out, [&](const std::string&, Json unit) {
                            unit.erase("event");
                            // The flag outlives the call, so the first unit of a later piece still
                            // gets its comma.
                            if (!*first) out += ',';
                            *first = false;
                            out += dump(unit);
                        })) {
                        return true;
                    }
                    // The last units, if any, and this closing go out in the same call. With no
                    // unit chosen the list is simply empty and the document still valid.
                    out += "]}\n";
                    *stage = Stage::Done;
                    return true;
                case Stage::Done:
                    break;
            }
            return false;
        };
}

// Each piece runs the CSV writer afresh on its own few lines, so the writer's columns must not
// depend on the lines it is given, or the rows of later pieces would not fit the first header.
AnswerPieces UnitsCsvPieces(std::shared_ptr<std::istream> record, std::string since,
                            std::string serial) {
    auto headed = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    return [record = std::move(record), since = std::move(since), serial = std::move(serial),
            headed, done](std::string& out) {
        // The last rows were returned with true, so it takes this extra call to tell the sender
        // that the answer is over.
        if (*done) return false;
        std::string lines;
        // Here the piece is measured in the record's text, before conversion, so the CSV sent may
        // be shorter or longer.
        const bool more =
            NextUnits(*record, since, serial, lines, [&](const std::string& text, const Json&) {
                lines += text;
                lines += '\n';
            });
        // The record's own CSV writer, its header line kept for the first piece alone.
        std::istringstream chosen(lines);
        std::ostringstream csv;
        station::WriteCsv(chosen, csv);
        std::string rows = csv.str();
        // From the second piece on, everything up to and including the first line ending is cut
        // off: the header. The min keeps the count within the text.
        if (*headed) rows.erase(0, std::min(rows.find("\r\n") + 2, rows.size()));
        *headed = true;
        out += rows;
        *done = !more;
        // True even if this piece brought no rows, as when the rest of the record held no match;
        // `done` ends it at the next call.
        return true;
    };
}

}  // namespace zubrel::stationweb
