// The view draws on the terminal's alternate screen, each line at its own row (CUP) after
// erasing it, so that nothing it writes can scroll, a resize or a stray line is mended at the
// next drawing, and the shell's screen comes back untouched at the end.
#include "cli/StationView.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "cli/Interrupt.h"
#include "stationweb/StationDocuments.h"
#include "stationwindow/StationTexts.h"

namespace zubrel::cli {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[H\x1b[2J";
constexpr char kLeaveScreen[] = "\x1b[?1049l";

std::string MoveTo(int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

}  // namespace

// Shared with the thread that reads the keys, which blocks on the terminal and is left to end
// with the process: it must outlive the view.
struct StationView::Inbox {
    std::mutex mutex;
    std::condition_variable wake;
    std::string keys;
    std::vector<station::Json> events;
    bool done = false;
};

namespace {

// A finished unit as the journal takes it: "eth0 02:00:5e:10:00:01 succeeded 3.4 s", and the
// device's text when it failed; a failure at the journal's warning priority.
std::string JournalLine(const station::Json& unit) {
    const std::string outcome = unit.value("outcome", "");
    const bool checkFailed = unit.contains("check") && unit["check"] != "passed";
    std::string line = outcome == "succeeded" && !checkFailed ? "" : "<4>";
    line += unit.value("interface", "") + " " + unit.value("mac", "-") + " " + outcome;
    if (const std::optional<double> seconds = stationweb::UnitLineSeconds(unit)) {
        char text[32];
        std::snprintf(text, sizeof text, " %.1f s", *seconds);
        line += text;
    }
    if (outcome != "succeeded" && !unit.value("text", "").empty()) {
        line += " " + unit.value("text", "");
    }
    if (checkFailed) line += "; " + unit.value("check_text", "line check failed");
    return line;
}

// An operator's action: "retry eth2 by terminal", "stop by api", "serial eth1 SN123 by window".
std::string ActionLine(const station::Json& action) {
    std::string line = action.value("action", "");
    if (action.contains("interface")) line += " " + action.value("interface", "");
    if (action.contains("serial")) line += " " + action.value("serial", "");
    line += " by " + action.value("by", "");
    if (!action.value("done", true)) {
        line += action.contains("text") ? " (refused: " + action.value("text", "") + ")"
                                        : " (nothing to do)";
    }
    return line;
}

// The record failing, at the journal's warning priority, and written again.
std::string RecordJournalLine(const station::Json& change) {
    if (change.value("state", "") != "failing") return change.value("text", "");
    return "<4>" + change.value("text", "") + "; " + std::to_string(change.value("kept", 0)) +
           " line(s) of it kept in memory";
}

}  // namespace

StationView::StationView(ViewKind kind, StationViewSource source)
    : live_(kind == ViewKind::Live),
      journal_(kind == ViewKind::Journal),
      source_(std::move(source)),
      inbox_(std::make_shared<Inbox>()) {}

// Also when an exception ends the station: the terminal must not stay on the view's screen,
// unechoed.
StationView::~StationView() {
    try {
        Finish();
    } catch (...) {
        typing_.reset();
        if (live_) std::fputs(kLeaveScreen, stdout);
    }
}

void StationView::Queue(const station::Json& event) {
    if (live_) return;
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->events.push_back(event);
}

void StationView::Start() {
    started_ = true;
    if (live_) {
        Interrupt::SetNotesWritten(false);
        std::fputs(kEnterScreen, stdout);
        typing_ = std::make_unique<UnechoedTyping>();
        if (typing_->Active()) {
            std::thread([inbox = inbox_] {
                while (const std::optional<std::string> keys = ReadKeysUnlessInterrupted()) {
                    std::lock_guard<std::mutex> lock(inbox->mutex);
                    inbox->keys += *keys;
                    inbox->wake.notify_all();
                }
            }).detach();
        }
    }
    thread_ = std::thread([this] { Run(); });
}

void StationView::Run() {
    std::unique_lock<std::mutex> lock(inbox_->mutex);
    while (!inbox_->done) {
        lock.unlock();
        if (live_) {
            Draw();
        } else {
            WriteEvents();
        }
        lock.lock();
        inbox_->wake.wait_for(lock, kRedrawEvery,
                              [this] { return inbox_->done || !inbox_->keys.empty(); });
        std::string keys;
        keys.swap(inbox_->keys);
        lock.unlock();
        if (!keys.empty()) Answer(keys);
        lock.lock();
    }
}

void StationView::Answer(const std::string& keys) {
    bool entered = false;
    for (const std::string& line : editor_.Feed(keys)) {
        const std::string answer = AnswerTyped(line, source_.snapshot(), source_.act);
        if (!answer.empty()) answer_ = answer;
        entered = true;
    }
    if (!entered) answer_.clear();
}

void StationView::Draw() {
    const TerminalSize size = StandardOutputSize().value_or(TerminalSize{});
    FootLine foot;
    foot.canType = typing_ && typing_->Active() && !Interrupt::Requested();
    foot.typed = editor_.Typed();
    foot.answer = answer_;
    foot.closing = Interrupt::Immediate();
    const std::vector<std::string> lines = LayOutStation(source_.snapshot(), foot, size);
    if (lines == drawn_ && size == drawnSize_) return;
    std::string screen = "\x1b[?25l";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        screen += MoveTo(static_cast<int>(i) + 1, 1) + "\x1b[2K" + lines[i];
    }
    if (static_cast<int>(lines.size()) < size.rows) {
        screen += MoveTo(static_cast<int>(lines.size()) + 1, 1) + "\x1b[J";
    }
    // The cursor at the end of the foot line, where the typed text goes.
    const int footColumn = std::min(size.columns, DisplayWidth(lines.back()) + 1);
    screen += MoveTo(static_cast<int>(lines.size()), footColumn) + "\x1b[?25h";
    std::fputs(screen.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = lines;
    drawnSize_ = size;
}

void StationView::WriteEvents() {
    std::vector<station::Json> events;
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        events.swap(inbox_->events);
    }
    for (const station::Json& event : events) {
        if (!journal_) {
            std::printf("%s\n",
                        event.dump(-1, ' ', false, station::Json::error_handler_t::replace).c_str());
        } else if (event.value("event", "") == "unit") {
            std::printf("%s\n", JournalLine(event).c_str());
        } else if (event.value("event", "") == "record") {
            std::printf("%s\n", RecordJournalLine(event).c_str());
        } else if (event.value("event", "") == "action") {
            std::printf("%s\n", ActionLine(event).c_str());
        }
    }
    std::fflush(stdout);
}

void StationView::Finish() {
    if (!started_ || finished_) return;
    finished_ = true;
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        inbox_->done = true;
    }
    inbox_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
    const station::StationSnapshot snapshot = source_.snapshot();
    if (live_) {
        typing_.reset();
        std::fputs(kLeaveScreen, stdout);
        const int columns = StandardOutputSize().value_or(TerminalSize{}).columns;
        for (const std::string& line : LayOutClosing(snapshot, columns)) {
            std::printf("%s\n", line.c_str());
        }
        Interrupt::SetNotesWritten(true);
    } else if (journal_) {
        WriteEvents();
        const stationwindow::TallyView tally = stationwindow::DescribeTally(snapshot);
        std::printf("%s  %s%s%s  %s  %s\n", tally.passed.c_str(), tally.failed.c_str(),
                    tally.passedEarlier.empty() ? "" : "  ", tally.passedEarlier.c_str(),
                    tally.perHour.c_str(), tally.running.c_str());
    } else {
        WriteEvents();
        station::Json tally = {{"event", "tally"},
                               {"time", station::UtcTimestamp()},
                               {"passed", snapshot.passed},
                               {"failed", snapshot.failed},
                               {"passed_earlier", snapshot.passedEarlier},
                               {"seconds", snapshot.secondsRunning},
                               {"attempts", snapshot.attempts}};
        if (snapshot.unitsPerHour >= 0) tally["units_per_hour"] = snapshot.unitsPerHour;
        std::printf("%s\n", tally.dump().c_str());
    }
    std::fflush(stdout);
}

}  // namespace zubrel::cli
