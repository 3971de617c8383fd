// The record's lines, its history and its CSV form.
#include "station/UnitRecord.h"

#include <algorithm>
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
#include <streambuf>

#include "station/StateFolder.h"

namespace zubrel::station {

namespace {

constexpr char kDayFilePrefix[] = "station-";
constexpr char kDayFileSuffix[] = ".jsonl";

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
long DaysFromCivil(long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

std::string CivilFromDays(long days) {
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long year = static_cast<long>(yoe) + era * 400 + (month <= 2);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%04ld-%02u-%02u", year, month, day);
    return text.data();
}

// "dddd-dd-dd".
bool IsDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// The record's files one after another, a line feed added where a file ends without one, so
// that a torn last line stays a line of its own.
class ChainedFiles final : public std::streambuf {
public:
    explicit ChainedFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}

protected:
    int_type underflow() override {
        for (;;) {
            if (file_.is_open()) {
                file_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
                const std::streamsize got = file_.gcount();
                if (got > 0) {
                    midLine_ = buffer_[static_cast<std::size_t>(got) - 1] != '\n';
                    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
                    return traits_type::to_int_type(buffer_[0]);
                }
                file_.close();
                if (midLine_) {
                    midLine_ = false;
                    buffer_[0] = '\n';
                    setg(buffer_.data(), buffer_.data(), buffer_.data() + 1);
                    return traits_type::to_int_type('\n');
                }
            }
            if (next_ >= paths_.size()) return traits_type::eof();
            file_.open(std::filesystem::u8path(paths_[next_++]), std::ios::binary);
        }
    }

private:
    std::vector<std::string> paths_;
    std::size_t next_ = 0;
    std::ifstream file_;
    bool midLine_ = false;
    std::array<char, std::size_t{64} * 1024> buffer_{};
};

class RecordFilesStream final : public std::istream {
public:
    explicit RecordFilesStream(std::vector<std::string> paths)
        : std::istream(nullptr), files_(std::move(paths)) {
        rdbuf(&files_);
    }

private:
    ChainedFiles files_;
};

// A unit's run: its port, its link-layer address and when it started.
std::string RunKey(const Json& line) {
    // A missing field counts as empty text. The start time tells apart two runs of the same unit
    // through the same port.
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

namespace {

// A record's history from its files, one after another: a unit started in one file may end in
// the next.
class HistoryReader {
public:
    explicit HistoryReader(std::string sha256) : sha256_(std::move(sha256)) {}

    // `outcomes`: the file is within the once-only rule's reach; else only its starts and
    // ends count, for the units never finished.
    void Read(std::istream& lines, bool outcomes) {
        std::string text;
        while (std::getline(lines, text)) {
            bool torn = false;
            const Json line = ParseLine(text, torn);
            if (!line.is_object()) continue;
            const std::string event = line.value("event", "");
            if (event == "unit-start") {
                open_[RunKey(line)] = line;
            } else if (event == "unit") {
                open_.erase(RunKey(line));
                if (outcomes) Note(line);
            }
        }
    }

    RecordHistory Done() {
        for (auto& [key, start] : open_) history_.unfinished.push_back(std::move(start));
        open_.clear();
        return std::move(history_);
    }

private:
    void Note(const Json& line) {
        // A unit whose line check failed after its session passed has not passed.
        const std::string session = line.value("outcome", "");
        const bool checkFailed =
            session == "succeeded" && line.contains("check") && line["check"] != "passed";
        const std::string outcome = checkFailed ? "failed" : session;
        const Json& ended = line.contains("ended") ? line["ended"] : Json();
        const Json& serial = line.contains("serial") ? line["serial"] : Json();
        if (outcome == "succeeded" && serial.is_string() && !serial.empty()) {
            history_.passedSerials[serial.get<std::string>()] = {
                line.value("mac", ""), line.value("interface", ""),
                ended.is_string() ? ended.get<std::string>() : ""};
        }
        if (line.value("sha256", "") != sha256_) return;
        if (outcome != "succeeded" && outcome != "failed") return;
        const std::string mac = line.value("mac", "");
        if (outcome == "succeeded") history_.passed.insert(mac);
        history_.lastSessions[mac] = {outcome, line.value(checkFailed ? "check_text" : "text", ""),
                                      line.value("interface", ""),
                                      ended.is_string() ? ended.get<std::string>() : ""};
    }

    std::string sha256_;
    RecordHistory history_;
    std::map<std::string, Json> open_;
};

}  // namespace

// The moment a line stands for, without the milliseconds: "2026-12-15".
std::string UtcDate() { return UtcTimestamp().substr(0, 10); }

std::string DayBefore(const std::string& day, int days) {
    if (!IsDay(day)) return day;
    const long count = DaysFromCivil(std::stol(day.substr(0, 4)),
                                     static_cast<unsigned>(std::stoi(day.substr(5, 2))),
                                     static_cast<unsigned>(std::stoi(day.substr(8, 2))));
    return CivilFromDays(count - days);
}

RecordFiles::RecordFiles(std::string path)
    : path_(std::move(path)), byDay_(!DayOf(path_).empty()) {}

RecordFiles RecordFiles::InFolder(const std::string& folder) {
    return RecordFiles((std::filesystem::u8path(folder) /
                        (kDayFilePrefix + std::string("0000-00-00") + kDayFileSuffix))
                           .u8string());
}

std::string RecordFiles::DayOf(const std::string& path) {
    const std::string name = std::filesystem::u8path(path).filename().u8string();
    const std::size_t prefix = sizeof kDayFilePrefix - 1;
    const std::size_t suffix = sizeof kDayFileSuffix - 1;
    if (name.size() != prefix + 10 + suffix || name.compare(0, prefix, kDayFilePrefix) != 0 ||
        name.compare(prefix + 10, suffix, kDayFileSuffix) != 0) {
        return {};
    }
    const std::string day = name.substr(prefix, 10);
    return IsDay(day) ? day : std::string();
}

std::string RecordFiles::PathOn(const std::string& day) const {
    if (!byDay_) return path_;
    return (std::filesystem::u8path(path_).parent_path() / (kDayFilePrefix + day + kDayFileSuffix))
        .u8string();
}

std::vector<std::string> RecordFiles::Since(const std::string& from) const {
    if (!byDay_) return {path_};
    std::filesystem::path folder = std::filesystem::u8path(path_).parent_path();
    std::vector<std::string> days;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string day = DayOf(entry->path().u8string());
        if (!day.empty() && day >= from && entry->is_regular_file(error)) days.push_back(day);
    }
    std::sort(days.begin(), days.end());
    std::vector<std::string> paths;
    paths.reserve(days.size());
    for (const std::string& day : days) paths.push_back(PathOn(day));
    return paths;
}

std::string RecordFiles::LockedAs() const {
    if (!byDay_) return path_;
    return (std::filesystem::u8path(path_).parent_path() / "station").u8string();
}

std::unique_ptr<std::istream> ReadRecordFiles(const std::vector<std::string>& paths) {
    const bool any = paths.empty() || std::any_of(paths.begin(), paths.end(), [](const auto& path) {
                         return std::ifstream(std::filesystem::u8path(path)).good();
                     });
    if (!any) return nullptr;
    return std::make_unique<RecordFilesStream>(paths);
}

RecordHistory ReadHistory(std::istream& lines, const std::string& sha256) {
    HistoryReader reader(sha256);
    reader.Read(lines, true);
    return reader.Done();
}

RecordHistory ReadDaysHistory(const RecordFiles& files, const std::string& today, int lookbackDays,
                              const std::string& sha256, std::istream* todayLines) {
    HistoryReader reader(sha256);
    const std::string from = files.ByDay() ? DayBefore(today, lookbackDays) : std::string();
    const std::vector<std::string> paths = files.Since("");
    std::string lastBefore;
    for (const std::string& path : paths) {
        if (RecordFiles::DayOf(path) < from) lastBefore = path;
    }
    if (!lastBefore.empty()) {
        std::ifstream lines(std::filesystem::u8path(lastBefore), std::ios::binary);
        reader.Read(lines, false);
    }
    bool todayRead = false;
    for (const std::string& path : paths) {
        if (RecordFiles::DayOf(path) < from) continue;
        if (todayLines != nullptr && path == files.PathOn(today)) {
            reader.Read(*todayLines, true);
            todayRead = true;
            continue;
        }
        std::ifstream lines(std::filesystem::u8path(path), std::ios::binary);
        reader.Read(lines, true);
    }
    if (todayLines != nullptr && !todayRead) reader.Read(*todayLines, true);
    return reader.Done();
}

Json EndLine(const Json& start, const std::string& outcome, const std::string& text, int blocks,
             long bytes) {
    Json line = {{"event", "unit"}};
    for (const char* field : {"interface", "mac", "address", "image", "sha256", "started"}) {
        line[field] = start.value(field, "");
    }
    line["serial"] = start.contains("serial") ? start["serial"] : Json();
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

UnitRecord::UnitRecord(std::string path, std::unique_ptr<platform::AppendFile> file,
                       std::unique_ptr<platform::RecordLock> lock, Today today)
    : path_(std::move(path)),
      today_(std::move(today)),
      day_(RecordFiles::DayOf(path_)),
      writing_(path_),
      lock_(std::move(lock)),
      file_(std::move(file)) {}

std::unique_ptr<UnitRecord> UnitRecord::Open(const std::string& path, const std::string& what,
                                             std::string& why, Today today) {
    const RecordFiles files(path);
    const std::string opened = files.PathOn(today());
    const std::filesystem::path file = std::filesystem::u8path(opened);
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
    std::unique_ptr<platform::RecordLock> lock =
        platform::RecordLock::Take(files.LockedAs(), what, refusal);
    if (!lock && refusal.heldByAnother) {
        why = "the record " + opened + " is being written by another run (" + refusal.text +
              "): one record has one writer; give this station a record of its own (--record)";
        return nullptr;
    }
    if (!lock) {
        why = "cannot write the record " + opened + ": " + refusal.text +
              "; give this station a record in a folder it may write (--record)";
        return nullptr;
    }
    std::string cannot;
    std::unique_ptr<platform::AppendFile> appending = platform::AppendFile::Open(opened, cannot);
    if (!appending) {
        why = "cannot open the record " + opened + " for appending: " + cannot;
        return nullptr;
    }
    return std::make_unique<UnitRecord>(opened, std::move(appending), std::move(lock),
                                        std::move(today));
}

std::string UnitRecord::Writing() const {
    std::lock_guard<std::mutex> lock(writingMutex_);
    return writing_;
}

bool UnitRecord::TurnToToday() {
    if (!today_ || !files_.ByDay()) return true;
    const std::string day = today_();
    if (day == day_) return true;
    const std::string next = files_.PathOn(day);
    std::string why;
    std::unique_ptr<platform::AppendFile> file = platform::AppendFile::Open(next, why);
    if (!file) {
        problem_ = "cannot open the record " + next + " for appending: " + why;
        return false;
    }
    file_ = std::move(file);
    day_ = day;
    std::lock_guard<std::mutex> lock(writingMutex_);
    writing_ = next;
    return true;
}

RecordHistory UnitRecord::Resume(const std::string& sha256, int lookbackDays) {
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
    RecordHistory history = ReadDaysHistory(files_, day_, lookbackDays, sha256, &lines);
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
    if (!kept_.empty() && !TurnToToday()) return false;
    while (!kept_.empty()) {
        const std::string why = file_->Append(kept_.front());
        if (!why.empty()) {
            problem_ = "cannot write the record " + Writing() + ": " + why;
            return false;
        }
        kept_.pop_front();
    }
    problem_.clear();
    return true;
}

std::string DefaultRecordPath() {
    // The day is the UTC one, taken at the time of the call.
    return (std::filesystem::u8path(StateFolder()) / ("station-" + UtcDate() + ".jsonl"))
        .u8string();
}

UnreadLines WriteCsv(std::istream& record, std::ostream& csv, bool header) {
    // A column added goes last: a spreadsheet made on an older record keeps its columns.
    static const std::array<const char*, 12> kColumns = {
        "interface", "mac",     "address", "image",  "sha256", "started",
        "ended",     "outcome", "text",    "blocks", "bytes",  "serial"};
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
    if (header) {
        for (std::size_t i = 0; i < kColumns.size(); ++i) csv << (i ? "," : "") << kColumns[i];
        csv << "\r\n";
    }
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
