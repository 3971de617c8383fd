// The station's record: JSON Lines, one line when a unit starts and one when it ends, appended
// line by line, so that a killed station or a power cut leaves every finished unit on disk and
// tells the next start which unit was cut short. A line is written whole or not at all; lines
// that cannot be written (a full disk) are kept, in order, and written before the next one once
// they can be. One station writes a record at a time: the record is locked while it is open.
#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/AppendFile.h"
#include "platform/RecordLock.h"
#include "station/PriorSession.h"

namespace zubrel::station {

using Json = nlohmann::ordered_json;

// Now, in UTC, as ISO 8601 with milliseconds: "2026-12-15T13:20:01.123Z".
std::string UtcTimestamp();

// A serial number that passed: the unit that took it, where and when.
struct PassedSerial {
    std::string mac;
    std::string port;
    std::string ended;
};

// What the lines of an earlier run say.
struct RecordHistory {
    // Link-layer addresses of the units that took the image with this SHA-256.
    std::set<std::string> passed;
    // Each unit's last session that ended as succeeded or failed with this image, by its
    // link-layer address: a failed unit stays failed across a restart, as a passed one stays
    // passed. A later session, on any port, replaces an earlier one.
    std::map<std::string, PriorSession> lastSessions;
    // The serial numbers of units that passed, with any image: a serial belongs to one unit.
    std::map<std::string, PassedSerial> passedSerials;
    // Units started and never finished: their start lines, for an "interrupted" end each.
    std::vector<Json> unfinished;
    // The start of a last line cut short (a power cut mid-write), cut off; empty when none.
    std::string cutLine;
};

// Reads a record's lines; what is left of a line cut by a power cut is skipped.
RecordHistory ReadHistory(std::istream& lines, const std::string& sha256);

// The end line of a unit whose start line is `start`.
Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes);
// The end line a later start writes for a unit it found unfinished: when it ended and how far
// it got are not known ("ended", "blocks" and "bytes" null); "found" is when it was found.
Json InterruptedLine(const Json& start);

class UnitRecord {
public:
    // Opens `path` for appending, making its folder, once the lock is had; `what` names this
    // run to any other that finds the record taken. Nothing, with the reason in `why`, when
    // another run writes it or it cannot be written.
    static std::unique_ptr<UnitRecord> Open(const std::string& path, const std::string& what,
                                            std::string& why);
    // The record at `path` written through `file`, unlocked: for tests.
    UnitRecord(std::string path, std::unique_ptr<platform::AppendFile> file,
               std::unique_ptr<platform::RecordLock> lock = nullptr)
        : path_(std::move(path)), lock_(std::move(lock)), file_(std::move(file)) {}

    // What the record held before this run. A last line cut short is cut off first, and
    // "interrupted" lines are appended for the units it started and never finished.
    RecordHistory Resume(const std::string& sha256);
    // Appends one line after those kept; true when it is written. Else it is kept too.
    bool Append(const Json& line);
    // Writes the lines kept; true when none is left.
    bool WriteKept();
    std::size_t KeptLines() const { return kept_.size(); }
    // Why the last write failed while lines are kept ("cannot write the record ...: No space
    // left on device"); empty when every line is written.
    const std::string& Problem() const { return problem_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<platform::RecordLock> lock_;
    std::unique_ptr<platform::AppendFile> file_;
    std::deque<std::string> kept_;
    std::string problem_;
};

// The record's path when none is given: a file per day under the user's state folder.
std::string DefaultRecordPath();

// What the CSV left out: lines of the record that are not whole JSON lines, by number.
struct UnreadLines {
    std::size_t count = 0;
    std::vector<std::size_t> first;  // the first few line numbers, from 1
};

// The finished units of a record as CSV for a spreadsheet, a header line first; a field the
// record does not know (null or absent) is empty.
UnreadLines WriteCsv(std::istream& record, std::ostream& csv);

}  // namespace zubrel::station
