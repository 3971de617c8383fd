// The record's lines, its history and its CSV form.
#include "station/UnitRecord.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "station/StateFolder.h"

namespace zubrel::station {

namespace {

// The moment a line stands for, without the milliseconds: "2026-12-15".
std::string UtcDate() { return UtcTimestamp().substr(0, 10); }

// A unit's run: its port, its link-layer address and when it started.
std::string RunKey(const Json& line) {
    return line.value("interface", "") + " " + line.value("mac", "") + " " +
           line.value("started", "");
}

// A line of the record as a JSON object, null when there is none in it. A line torn by a power
// cut that an earlier version then appended onto (`..."ad{"event":"unit",...`) still holds the
// appended line, whole; `torn` says that the line is not whole.
Json ParseLine(const std::string& text, bool& torn) {
    Json line = Json::parse(text, nullptr, false);
    torn = !line.is_object();
    if (!torn) return line;
    const std::size_t appended = text.find("{\"event\":", 1);
    if (appended != std::string::npos) {
        line = Json::parse(text.substr(appended), nullptr, false);
        if (line.is_object()) return line;
    }
    return nullptr;
}

}  // namespace

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    static std::mutex gmtimeMutex;  // std::gmtime shares one result between threads
    std::lock_guard<std::mutex> lock(gmtimeMutex);
    const std::tm* utc = std::gmtime(&seconds);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", utc);
    std::snprintf(text.data() + length, text.size() - length, ".%03dZ", static_cast<int>(millis));
    return text.data();
}

RecordHistory ReadHistory(std::istream& lines, const std::string& sha256) {
    RecordHistory history;
    std::map<std::string, Json> open;
    std::string text;
    while (std::getline(lines, text)) {
        bool torn = false;
        const Json line = ParseLine(text, torn);
        if (!line.is_object()) continue;
        const std::string event = line.value("event", "");
        if (event == "unit-start") {
            open[RunKey(line)] = line;
        } else if (event == "unit") {
            open.erase(RunKey(line));
            // A unit whose line check failed after its session passed has not passed.
            const std::string session = line.value("outcome", "");
            const bool checkFailed =
                session == "succeeded" && line.contains("check") && line["check"] != "passed";
            const std::string outcome = checkFailed ? "failed" : session;
            if (line.value("sha256", "") != sha256) continue;
            if (outcome != "succeeded" && outcome != "failed") continue;
            const std::string mac = line.value("mac", "");
            if (outcome == "succeeded") history.passed.insert(mac);
            const Json& ended = line.contains("ended") ? line["ended"] : Json();
            history.lastSessions[mac] = {
                outcome, line.value(checkFailed ? "check_text" : "text", ""),
                line.value("interface", ""), ended.is_string() ? ended.get<std::string>() : ""};
        }
    }
    for (auto& [key, start] : open) history.unfinished.push_back(std::move(start));
    return history;
}

Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes) {
    Json line = {{"event", "unit"}};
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

Json InterruptedLine(const Json& start) {
    Json line =
        EndLine(start, "interrupted", "the station ended before the unit's session did", 0, 0);
    line["ended"] = nullptr;
    line["blocks"] = nullptr;
    line["bytes"] = nullptr;
    line["found_unfinished"] = UtcTimestamp();
    return line;
}

std::unique_ptr<UnitRecord> UnitRecord::Open(const std::string& path, const std::string& what,
                                             std::string& why) {
    const std::filesystem::path file = std::filesystem::u8path(path);
    if (file.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error && !std::filesystem::is_directory(file.parent_path())) {
            why = "cannot make the record's folder " + file.parent_path().u8string() + ": " +
                  error.message();
            return nullptr;
        }
    }
    platform::LockRefusal refusal;
    std::unique_ptr<platform::RecordLock> lock = platform::RecordLock::Take(path, what, refusal);
    if (!lock && refusal.heldByAnother) {
        why = "the record " + path + " is being written by another run (" + refusal.text +
              "): one record has one writer; give this station a record of its own (--record)";
        return nullptr;
    }
    if (!lock) {
        why = "cannot write the record " + path + ": " + refusal.text +
              "; give this station a record in a folder it may write (--record)";
        return nullptr;
    }
    std::string cannot;
    std::unique_ptr<platform::AppendFile> appending = platform::AppendFile::Open(path, cannot);
    if (!appending) {
        why = "cannot open the record " + path + " for appending: " + cannot;
        return nullptr;
    }
    return std::make_unique<UnitRecord>(path, std::move(appending), std::move(lock));
}

RecordHistory UnitRecord::Resume(const std::string& sha256) {
    std::string text;
    {
        std::ifstream in(std::filesystem::u8path(path_), std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string cutLine;
    if (!text.empty() && text.back() != '\n') {
        const std::size_t whole = text.rfind('\n') + 1;  // 0 when no line is whole
        cutLine = text.substr(whole);
        text.resize(whole);
        // Left in place, it would swallow the next line; ended, it is only a line not read.
        if (!file_->CutTo(whole).empty()) kept_.emplace_back("\n");
    }
    std::istringstream lines(text);
    RecordHistory history = ReadHistory(lines, sha256);
    history.cutLine = std::move(cutLine);
    for (const Json& start : history.unfinished) Append(InterruptedLine(start));
    if (!kept_.empty()) WriteKept();
    return history;
}

bool UnitRecord::Append(const Json& line) {
    kept_.push_back(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    return WriteKept();
}

bool UnitRecord::WriteKept() {
    while (!kept_.empty()) {
        const std::string why = file_->Append(kept_.front());
        if (!why.empty()) {
            problem_ = "cannot write the record " + path_ + ": " + why;
            return false;
        }
        kept_.pop_front();
    }
    problem_.clear();
    return true;
}

std::string DefaultRecordPath() {
    return (std::filesystem::u8path(StateFolder()) / ("station-" + UtcDate() + ".jsonl"))
        .u8string();
}

UnreadLines WriteCsv(std::istream& record, std::ostream& csv) {
    static const std::array<const char*, 11> kColumns = {
        "interface", "mac",     "address", "image",  "sha256", "started",
        "ended",     "outcome", "text",    "blocks", "bytes"};
    constexpr std::size_t kLinesNamed = 5;
    // A spreadsheet runs a field that starts as a formula does; an image's name could.
    const auto quoted = [](std::string field) {
        if (!field.empty() && std::string("=+-@\t\r").find(field.front()) != std::string::npos) {
            field.insert(0, "'");
        }
        std::string out = "\"";
        for (const char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        return out + "\"";
    };
    for (std::size_t i = 0; i < kColumns.size(); ++i) csv << (i ? "," : "") << kColumns[i];
    csv << "\r\n";
    UnreadLines unread;
    std::size_t number = 0;
    std::string text;
    while (std::getline(record, text)) {
        ++number;
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        bool torn = false;
        const Json line = ParseLine(text, torn);
        if (torn) {
            if (unread.first.size() < kLinesNamed) unread.first.push_back(number);
            ++unread.count;
        }
        if (!line.is_object() || line.value("event", "") != "unit") continue;
        for (std::size_t i = 0; i < kColumns.size(); ++i) {
            const Json& value = line.contains(kColumns[i]) ? line[kColumns[i]] : Json();
            csv << (i ? "," : "")
                << (value.is_string() ? quoted(value.get<std::string>())
                    : value.is_null() ? std::string()
                                      : value.dump());
        }
        csv << "\r\n";
    }
    return unread;
}

}  // namespace zubrel::station
