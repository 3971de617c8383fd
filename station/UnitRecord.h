// The station's record: JSON Lines, one line when a unit starts and one when it ends, appended
// and flushed line by line, so that a killed station or a power cut leaves every finished unit
// on disk and tells the next start which unit was cut short. One station writes a record at a
// time: the record is locked for as long as it is open.
#pragma once

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/RecordLock.h"

namespace zubrel::station {

using Json = nlohmann::ordered_json;

// Now, in UTC, as ISO 8601 with milliseconds: "2026-12-15T13:20:01.123Z".
std::string UtcTimestamp();

// What the lines of an earlier run say.
struct RecordHistory {
    // Link-layer addresses of the units that took the image with this SHA-256.
    std::set<std::string> passed;
    // Units started and never finished: their start lines, for an "interrupted" end each.
    std::vector<Json> unfinished;
};

// Reads a record's lines; lines that are not JSON objects (a line cut by a power cut) are
// skipped.
RecordHistory ReadHistory(std::istream& lines, const std::string& sha256);

// The end line of a unit whose start line is `start`.
Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes);

class UnitRecord {
public:
    // Opens `path` for appending, making its folder, once the lock is had; `what` names this
    // run to any other that finds the record taken. Nothing, with the reason in `why`, when
    // another run writes it or it cannot be opened.
    static std::unique_ptr<UnitRecord> Open(const std::string& path, const std::string& what,
                                            std::string& why);

    // What the record held before this run, and "interrupted" lines appended for the units
    // it started and never finished.
    RecordHistory Resume(const std::string& sha256);
    // Appends one line and flushes it; false when it could not be written.
    bool Append(const Json& line);
    const std::string& Path() const { return path_; }

private:
    UnitRecord(std::string path, std::unique_ptr<platform::RecordLock> lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}

    std::string path_;
    std::unique_ptr<platform::RecordLock> lock_;
    std::ofstream out_;
};

// The record's path when none is given: a file per day under the user's state folder.
std::string DefaultRecordPath();

// The finished units of a record as CSV for a spreadsheet, a header line first.
void WriteCsv(std::istream& record, std::ostream& csv);

}  // namespace zubrel::station
