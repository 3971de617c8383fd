// What the station's page and API say, as plain functions of a snapshot and the record: the
// status as JSON (with the station window's words and colours for each tile), the metrics in
// Prometheus' text format, and the record's finished units as JSON or CSV. No sockets.
#pragma once

#include <array>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "station/StationEngine.h"
#include "station/UnitRecord.h"

namespace zubrel::stationweb {

using station::Json;

// What a station is, beside its snapshot.
struct StationFacts {
    std::string version;
    std::string imageName;
    std::string sha256;
    std::string recordPath;
    bool control = false;  // Retry and Stop are offered to whoever gives the token
};

Json StatusJson(const station::StationSnapshot& snapshot, const StationFacts& facts);

// Seconds per finished unit, for /metrics: a histogram over fixed bounds.
struct UnitSeconds {
    static constexpr std::array<double, 8> kBounds = {5, 10, 20, 30, 60, 120, 300, 600};
    std::array<long, kBounds.size()> atMost{};  // cumulative: units that took at most the bound
    long count = 0;
    double sum = 0;
    void Add(double seconds);
};

// The seconds a record's end line stands for (from "started" to "ended"); none when either is
// missing or not a time the record writes.
std::optional<double> UnitLineSeconds(const Json& line);

std::string MetricsText(const station::StationSnapshot& snapshot, const StationFacts& facts,
                        const UnitSeconds& seconds);

// "2026-12-15" (that day from 00:00 UTC), "2026-12-15T06:00Z", "2026-12-15T06:00:00Z",
// "...06:00:00.000Z" (UTC, as the record writes its times) in the record's own form
// "2026-12-15T06:00:00.000Z", so that the two compare as text; none for anything else: a day
// the calendar does not have, a second past 59, a clock without its zone.
std::optional<std::string> RecordTime(const std::string& text);

// RecordTime for a person's `since=`: none, with why in `why`, for what it refuses.
std::optional<std::string> SinceTime(const std::string& text, std::string& why);

// The record's line `text` as the unit it ends, when it ended at or after `since` (a
// RecordTime; empty: all) and has the serial `serial` (empty: any); none for every other line.
// The one selection the units' answers make. A unit found unfinished by a later start, which has
// no end, counts from when it was found.
std::optional<Json> UnitSince(const std::string& text, const std::string& since,
                              const std::string& serial = {});

// The record's units that ended at or after `since` (a RecordTime; empty: all), with the serial
// `serial` (empty: any).
Json UnitsJson(std::istream& record, const std::string& since, const std::string& recordPath,
               const std::string& serial = {});
std::string UnitsCsv(std::istream& record, const std::string& since,
                     const std::string& serial = {});

// The same answers made piece by piece as the record is read, so that what an answer holds
// does not grow with the record: each call appends the next piece (some kilobytes) to `out`;
// false once the answer is whole.
using AnswerPieces = std::function<bool(std::string& out)>;
AnswerPieces UnitsJsonPieces(std::shared_ptr<std::istream> record, std::string since,
                             std::string recordPath, std::string serial = {});
AnswerPieces UnitsCsvPieces(std::shared_ptr<std::istream> record, std::string since,
                            std::string serial = {});

}  // namespace zubrel::stationweb
