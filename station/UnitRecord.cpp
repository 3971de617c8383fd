// The record's lines, its history and its CSV form.
#include "station/UnitRecord.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "station/StateFolder.h"

namespace zubrel::station {

namespace {

// The moment a line stands for, without the milliseconds: "2026-12-15".
std::string UtcDate() { return UtcTimestamp().substr(0, 10); }

// A unit's run: its port, its link-layer address and when it started.
std::string RunKey(const Json& line) {
    // A missing field counts as empty text. The start time tells apart two runs of the same unit
    // through the same port.
    return line.value("interface", "") + " " + line.value("mac", "") + " " +
           line.value("started", "");
}

}  // namespace

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Seconds and milliseconds come from one reading of the clock, so they belong to the same
    // moment; the remainder by 1000 keeps only the part below a second.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    static std::mutex gmtimeMutex;  // std::gmtime shares one result between threads
    // Held until the function returns, because strftime still reads the shared result that gmtime
    // points to.
    std::lock_guard<std::mutex> lock(gmtimeMutex);
    const std::tm* utc = std::gmtime(&seconds);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", utc);
    // Appends to the 19 characters already there: 7 milliseconds become ".007Z", 24 characters in
    // all, which fits the array.
    std::snprintf(text.data() + length, text.size() - length, ".%03dZ", static_cast<int>(millis));
    return text.data();
}

RecordHistory ReadHistory(std::istream& lines, const std::string& sha256) {
    RecordHistory history;
    // Starts without an end yet, by run. A start adds its line and an end takes it out, so what is
    // left after the last line was cut short. Those come out in key order, not file order.
    std::map<std::string, Json> open;
    std::string text;
    while (std::getline(lines, text)) {
        // With exceptions turned off, a broken line gives a discarded value, which the object test
        // below rejects.
        const Json line = Json::parse(text, nullptr, false);
        if (!line.is_object()) continue;
        const std::string event = line.value("event", "");
        if (event == "unit-start") {
            open[RunKey(line)] = line;
        } else if (event == "unit") {
            // Any outcome closes the run, whichever image it was for; only the success below
            // depends on the image.
            open.erase(RunKey(line));
            if (line.value("outcome", "") == "succeeded" && line.value("sha256", "") == sha256) {
                history.passed.insert(line.value("mac", ""));
            }
        }
    }
    for (auto& [key, start] : open) history.unfinished.push_back(std::move(start));
    return history;
}

Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes) {
    Json line = {{"event", "unit"}};
    // These include the three fields RunKey uses, so the end line gets the same key as its start.
    for (const char* field : {"interface", "mac", "address", "image", "sha256", "started"}) {
        line[field] = start.value(field, "");
    }
    line["ended"] = UtcTimestamp();
    line["outcome"] = outcome;
    line["text"] = text;
    line["blocks"] = blocks;
    line["bytes"] = bytes;
    return line;
}

std::unique_ptr<UnitRecord> UnitRecord::Open(const std::string& path, const std::string& what,
                                             std::string& why) {
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code error;
    // The folder must exist before the lock is taken, as the lock file lies beside the record. An
    // error here is not reported by itself; it shows when the lock or the file cannot be had.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
    std::string holder;
    std::unique_ptr<platform::RecordLock> lock = platform::RecordLock::Take(path, what, holder);
    if (!lock) {
        why = "the record " + path + " is being written by another run (" + holder +
              "): one record has one writer; give this station a record of its own (--record)";
        return nullptr;
    }
    // The constructor is private, out of reach of make_unique. The record now owns the lock, so
    // returning early below also gives the lock up.
    std::unique_ptr<UnitRecord> record(new UnitRecord(path, std::move(lock)));
    // Append mode keeps the earlier lines, and binary mode keeps line ends as a bare newline on
    // every platform.
    record->out_.open(file, std::ios::app | std::ios::binary);
    if (!record->out_) {
        why = "cannot open the record " + path + " for appending";
        return nullptr;
    }
    return record;
}

RecordHistory UnitRecord::Resume(const std::string& sha256) {
    std::ifstream lines(std::filesystem::u8path(path_), std::ios::binary);
    // The history is read to its end before anything is appended, so the new lines are not read
    // back. A later Resume finds these runs closed.
    RecordHistory history = ReadHistory(lines, sha256);
    for (const Json& start : history.unfinished) {
        Append(
            EndLine(start, "interrupted", "the station ended before the unit's session did", 0, 0));
    }
    return history;
}

bool UnitRecord::Append(const Json& line) {
    // An indent of -1 puts the object on one line, and line breaks inside texts are escaped, so
    // one record stays one line. Bytes that are not valid UTF-8 are replaced, where dump would
    // otherwise throw.
    out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    out_.flush();
    // The stream keeps its error state, so after one failed write the following calls return false
    // too.
    return static_cast<bool>(out_);
}

std::string DefaultRecordPath() {
    // The day is the UTC one, taken at the time of the call.
    return (std::filesystem::u8path(StateFolder()) / ("station-" + UtcDate() + ".jsonl"))
        .u8string();
}

void WriteCsv(std::istream& record, std::ostream& csv) {
    static const std::array<const char*, 11> kColumns = {
        "interface", "mac",     "address", "image",  "sha256", "started",
        "ended",     "outcome", "text",    "blocks", "bytes"};
    // A spreadsheet runs a field that starts as a formula does; an image's name could.
    const auto quoted = [](std::string field) {
        if (!field.empty() && std::string("=+-@\t\r").find(field.front()) != std::string::npos) {
            field.insert(0, "'");
        }
        std::string out = "\"";
        // Doubles the quotes inside a field: 5" board is written as "5"" board", so commas and
        // line breaks in it do not split the row.
        for (const char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    };
    for (std::size_t i = 0; i < kColumns.size(); ++i) csv << (i ? "," : "") << kColumns[i];
    csv << "\r\n";
    std::string text;
    while (std::getline(record, text)) {
        const Json line = Json::parse(text, nullptr, false);
        if (!line.is_object() || line.value("event", "") != "unit") continue;
        for (std::size_t i = 0; i < kColumns.size(); ++i) {
            // A column the line lacks becomes null and is written as an empty field, which keeps
            // the columns aligned. Numbers go out unquoted.
            const Json& value = line.contains(kColumns[i]) ? line[kColumns[i]] : Json();
            csv << (i ? "," : "")
                << (value.is_string() ? quoted(value.get<std::string>())
                    : value.is_null() ? std::string()
                                      : value.dump());
        }
        csv << "\r\n";
    }
}

}  // namespace zubrel::station
