// The station's record: JSON Lines, one line when a unit starts and one when it ends, appended
// line by line, so that a killed station or a power cut leaves every finished unit on disk and
// tells the next start which unit was cut short. A line is written whole or not at all; lines
// that cannot be written (a full disk) are kept, in order, and written before the next one once
// they can be. One station writes a record at a time: the record is locked while it is open.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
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
// Today, in UTC: "2026-12-15".
std::string UtcDate();
// The day `days` before `day` ("2027-01-01", 3: "2026-12-29").
std::string DayBefore(const std::string& day, int days);

// How many days before today the once-only rule looks by default: a unit that took the image
// in the files of today and the 90 days before is not flashed again.
constexpr int kPassedLookbackDays = 90;

// The files of a record. Given as a day's file, "station-YYYY-MM-DD.jsonl" (the default), the
// record is every day's file in that folder: lines go to today's, UTC, and the next day's
// takes over at midnight. Any other name is one file, written whatever the day.
class RecordFiles {
public:
    explicit RecordFiles(std::string path);
    // Every day's file in `folder`.
    static RecordFiles InFolder(const std::string& folder);

    bool ByDay() const { return byDay_; }
    // The file the lines of `day` go to.
    std::string PathOn(const std::string& day) const;
    // The day of a day's file's name, empty for any other name.
    static std::string DayOf(const std::string& path);
    // The record's files, oldest first: the days from `from` on (empty: every day), or the one
    // file.
    std::vector<std::string> Since(const std::string& from) const;
    // What the lock is taken on: one for all the days of a folder, so that two stations never
    // share day files, even once one of them turns to the next day.
    std::string LockedAs() const;

private:
    std::string path_;
    bool byDay_ = false;
};

// The record's files one after another as one stream of lines, a line feed between two files
// where the first lacks it; a file that cannot be read is left out. Nothing when none can be.
std::unique_ptr<std::istream> ReadRecordFiles(const std::vector<std::string>& paths);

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
// Reads the record's files, oldest first, so that a later day wins: the units that passed and
// each unit's last session from the files of `today` and the `lookbackDays` before it (and
// any dated later, a clock set back); the units never finished from those and from the last
// file before them, which a station killed just after its turn to a day beyond the look-back
// left them in. `today`'s file is `todayLines` when given: what is left of it once cut back.
RecordHistory ReadDaysHistory(const RecordFiles& files, const std::string& today, int lookbackDays,
                              const std::string& sha256, std::istream* todayLines = nullptr);

// The end line of a unit whose start line is `start`.
Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes);
// The end line a later start writes for a unit it found unfinished: when it ended and how far
// it got are not known ("ended", "blocks" and "bytes" null); "found" is when it was found.
Json InterruptedLine(const Json& start);

class UnitRecord {
public:
    using Today = std::function<std::string()>;  // "2026-12-15", UTC

    // Opens `path` for appending, making its folder, once the lock is had; `what` names this
    // run to any other that finds the record taken. Nothing, with the reason in `why`, when
    // another run writes it or it cannot be written. A day's file (RecordFiles) is today's
    // (by `today`), and the record turns to the next day's at midnight.
    static std::unique_ptr<UnitRecord> Open(const std::string& path, const std::string& what,
                                            std::string& why, Today today = UtcDate);
    // The record at `path` written through `file`, unlocked: for tests. It turns to the next
    // day's file only with a `today`.
    UnitRecord(std::string path, std::unique_ptr<platform::AppendFile> file,
               std::unique_ptr<platform::RecordLock> lock = nullptr, Today today = nullptr);

    // What the record held before this run, over the days' files of the look-back
    // (ReadDaysHistory). A last line cut short is cut off first, and "interrupted" lines are
    // appended for the units started and never finished.
    RecordHistory Resume(const std::string& sha256, int lookbackDays = kPassedLookbackDays);
    // Appends one line after those kept; true when it is written. Else it is kept too.
    bool Append(const Json& line);
    // Writes the lines kept; true when none is left.
    bool WriteKept();
    std::size_t KeptLines() const { return kept_.size(); }
    // Why the last write failed while lines are kept ("cannot write the record ...: No space
    // left on device"); empty when every line is written.
    const std::string& Problem() const { return problem_; }
    // The file opened at the start.
    const std::string& Path() const { return path_; }
    // The file written now; from any thread.
    std::string Writing() const;

private:
    // A day's record on to today's file; false, with the problem said, when it cannot open.
    bool TurnToToday();

    std::string path_;
    RecordFiles files_{path_};
    Today today_;
    std::string day_;
    mutable std::mutex writingMutex_;
    std::string writing_;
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

// The finished units of a record as CSV for a spreadsheet, a header line first (unless
// `header` is false: the files after a first); a field the record does not know (null or
// absent) is empty.
UnreadLines WriteCsv(std::istream& record, std::ostream& csv, bool header = true);

}  // namespace zubrel::station
