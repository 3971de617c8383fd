// The two reports. Progress is thinned to about ten events a second per device; the status
// texts of each block ("Now Programming Address = ...") show on a live line but are not
// printed one by one.
#include "cli/Report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "devicelink/StatusTexts.h"
#include "station/UnitRecord.h"

namespace zubrel::cli {

namespace {

using Clock = std::chrono::steady_clock;
// Turns the events of a run into JSON Lines or into text for people, behind the one Report
// interface. Sessions on several threads call the same report, so each class guards its output and
// its per-unit state with a mutex. A session's calls run from Start through Progress and Status to
// Result, and Summary closes the run. JSON events are written by the calling thread; live text is
// only noted there and drawn by a painter thread at this interval, which also thins the progress
// updates. Write errors gather in writeFailed_ through Flush.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// does not scan the rest of the text.
bool IsBlockText(const std::string& text) {
    return text.rfind("Now Programming Address = ", 0) == 0;
}

// The fields that name a unit, in every event about one.
nlohmann::ordered_json UnitFields(const std::string& event, const UnitName& unit) {
    nlohmann::ordered_json fields = {
        {"event", event}, {"address", unit.address}, {"interface", unit.interfaceName}};
    // An unknown link-layer address leaves the field out; readers must not expect an empty string.
    if (!unit.mac.empty()) fields["mac"] = unit.mac;
    return fields;
}

// Per-device progress state shared by both reports.
struct DeviceProgress {
    std::int32_t accepted = 0;
    std::int32_t total = 0;
    std::string text;
    Clock::time_point started = Clock::now();
    // Starts at the clock's epoch, which normally lies far enough back for the first update to be
    // due.
    Clock::time_point lastShown{};
    bool done = false;

    // True when this update is worth showing now: the first, the last, or 100 ms on.
    bool Due(std::int32_t newAccepted, std::int32_t newTotal) {
        // Stored before the test below, so an update that is not shown still counts in the next
        // line drawn.
        accepted = newAccepted;
        total = newTotal;
        const Clock::time_point now = Clock::now();
        // With updates at 0, 40 and 100 ms the second is dropped and the third is shown, as the
        // interval runs from the last one shown. An update that reaches the total passes whatever
        // the time, so the end is not lost.
        if (accepted < total && now - lastShown < kProgressInterval) return false;
        lastShown = now;
        return true;
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - started).count(); }
};

// Writes one object per line and flushes it, so a reader can follow a run as it happens. The mutex
// is not recursive: methods that already hold it for devices_ must call EmitLocked, the others
// Emit. Counts, status texts and the summary write nothing.
class JsonLinesReport final : public Report {
public:
    explicit JsonLinesReport(std::FILE* out) : out_(out) {}

    void Image(const ImageFacts& facts) override {
        Emit({{"event", "image"},
              {"path", facts.path},
              {"bytes", facts.bytes},
              {"file_bytes", facts.fileBytes},
              {"unsent", facts.unsent},
              {"signature", facts.signature},
              {"payload", facts.payload},
              {"blocks", facts.blocks},
              {"sha256", facts.sha256}});
    }
    void Answer(const AnsweringDevice& device) override {
        nlohmann::ordered_json event = UnitFields("answer", NameOf(device));
        // This field and "ambiguous" appear only when they apply, while "devices" is in each
        // answer.
        if (!device.alsoThrough.empty()) event["also_through"] = device.alsoThrough;
        event["devices"] = device.devices;
        if (device.ambiguous) event["ambiguous"] = true;
        Emit(event);
    }
    void DeviceCount(std::size_t /*count*/) override {}
    void Start(const UnitName& unit, std::int32_t total, const std::string& sha256) override {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_[unit].total = total;
        devices_[unit].started = Clock::now();
        nlohmann::ordered_json event = UnitFields("start", unit);
        event["sha256"] = sha256;
        EmitLocked(event);
    }
    void Progress(const UnitName& unit, std::int32_t accepted, std::int32_t total) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The entry made by Start holds the time of the last event shown, so units are thinned
        // independently of each other.
        if (!devices_[unit].Due(accepted, total)) return;
        nlohmann::ordered_json event = UnitFields("progress", unit);
        event["accepted"] = accepted;
        event["total"] = total;
        EmitLocked(event);
    }
    void Status(const UnitName& /*unit*/, const std::string& /*text*/) override {}
    void Result(const DeviceResult& result) override {
        nlohmann::ordered_json event = UnitFields("result", result.unit);
        event["outcome"] = OutcomeName(result.end.outcome);
        event["text"] = OutcomeText(result.end.outcome);
        // Rounds to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346.
        event["seconds"] = std::round(result.seconds * 1000) / 1000;
        if (result.end.silence) event["reason"] = "silence";
        Emit(event);
    }
    void WouldProgram(const UnitName& unit) override { Emit(UnitFields("would-program", unit)); }
    void Summary(const std::vector<DeviceResult>& /*results*/) override {}

private:
    void Emit(const nlohmann::ordered_json& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        EmitLocked(event);
    }
    // Every event carries its time right after its name.
    void EmitLocked(const nlohmann::ordered_json& event) {
        // The event is const, and reading a missing key from a const object is undefined, so
        // whatever is passed in must have an "event" field.
        nlohmann::ordered_json timed = {{"event", event["event"]},
                                        {"time", station::UtcTimestamp()}};
        // Copies the other fields in the order they were added, which ordered_json keeps. The name
        // is skipped because it already stands first; a field called "time" would replace the
        // timestamp.
        for (const auto& [key, value] : event.items()) {
            if (key != "event") timed[key] = value;
        }
        // Invalid UTF-8 in a path or an interface name is replaced, never a thrown exception.
        const std::string line =
            timed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        // Written with the mutex held, so lines from parallel sessions cannot mix.
        std::fputs(line.c_str(), out_);
        Flush(out_);
    }

    // Not closed here. The caller keeps the stream open for as long as the report lives.
    std::FILE* out_;
    std::mutex mutex_;
    std::map<UnitName, DeviceProgress> devices_;
};

// On a terminal the sessions' lines are redrawn in place by a painter thread of the report's
// own, at most ten times a second: a session only notes its state and never waits on the
// console, however slow it writes.
class TextReport final : public Report {
public:
    TextReport(std::FILE* out, bool live, bool listing)
        : out_(out), live_(live), listing_(listing) {}
    // Joins the painter, since destroying a std::thread that is still joinable ends the process.
    // After Summary there is no thread left to join. The last drawing may happen here, so the
    // stream must still be open.
    ~TextReport() override { StopPainting(); }
    // The painter holds a pointer to this object, so a copy could not take it over.
    TextReport(const TextReport&) = delete;
    TextReport& operator=(const TextReport&) = delete;

    void Image(const ImageFacts& facts) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "%s: %d bytes read, signature %s, payload %d bytes in %d blocks: %s\n",
                     facts.path.c_str(), facts.bytes, facts.signature ? "MURDAX" : "missing",
                     facts.payload, facts.blocks, facts.text.c_str());
        // For a file that was cut short, the unsent bytes are not called padding.
        if (facts.unsent > 0 && !facts.cutShort) {
            std::fprintf(out_, "%s: its last %lld bytes are padding and are not sent\n",
                         facts.path.c_str(), static_cast<long long>(facts.unsent));
        }
        Flush(out_);
    }
    void Answer(const AnsweringDevice& device) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string interfaces = device.interfaceName.empty() ? "-" : InterfacesOf(device);
        const std::string mac = device.mac.empty() ? "" : "  " + device.mac;
        std::string note;
        // A clash of several devices is the stronger finding, so it hides the note about an
        // unknown link-layer address.
        if (device.devices > 1) {
            note = "  (" + std::to_string(device.devices) +
                   " devices at this address: an address clash)";
        } else if (device.ambiguous) {
            note = "  (one unit or several: unknown link-layer address)";
        }
        // A listing gets columns, with 15 characters for the longest dotted IPv4 address; other
        // runs get a sentence per answer.
        if (listing_) {
            std::fprintf(out_, "%-15s  %s%s%s\n", device.address.c_str(), interfaces.c_str(),
                         mac.c_str(), note.c_str());
        } else {
            std::fprintf(out_, "%s: answered on %s%s%s\n", device.address.c_str(),
                         interfaces.c_str(), mac.c_str(), note.c_str());
        }
        Flush(out_);
    }
    void DeviceCount(std::size_t count) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "%zu device%s\n", count, count == 1 ? "" : "s");
        Flush(out_);
    }
    void Start(const UnitName& unit, std::int32_t total, const std::string& sha256) override {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceProgress& device = devices_[unit];
        device.total = total;
        device.started = Clock::now();
        device.text = status::kWaitingForLogin;
        // Fixes the unit's place on the screen: lines are drawn in the order of the Start calls,
        // not in the sorted order of the map.
        order_.push_back(unit);
        if (live_) {
            Paint();
        } else {
            std::fprintf(out_, "%s: session started, %d bytes to send, image SHA-256 %s\n",
                         unit.Label().c_str(), total, sha256.c_str());
            Flush(out_);
        }
    }
    void Progress(const UnitName& unit, std::int32_t accepted, std::int32_t total) override {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceProgress& device = devices_[unit];
        const int before = Percent(device);
        if (!device.Due(accepted, total)) return;
        if (live_) {
            Paint();
        } else if (Percent(device) / 25 != before / 25 || accepted == total) {
            std::fprintf(out_, "%s: %d%% (%d of %d bytes accepted)\n", unit.Label().c_str(),
                         Percent(device), accepted, total);
            Flush(out_);
        }
    }
    void Status(const UnitName& unit, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceProgress& device = devices_[unit];
        // Kept even when no redraw is asked for, so a block's text appears with the next drawing
        // that progress brings.
        device.text = text;
        // Plain lines leave the texts to the result; a live line shows each as it comes.
        if (live_ && !IsBlockText(text)) Paint();
    }
    void Result(const DeviceResult& result) override {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceProgress& device = devices_[result.unit];
        device.text = OutcomeText(result.end.outcome);
        if (result.end.silence) device.text += " (the device fell silent)";
        device.done = true;
        // A unit that was passed over had no Start and so has no line to redraw; its result is
        // printed as a line of its own, on a terminal too.
        if (live_ && std::find(order_.begin(), order_.end(), result.unit) != order_.end()) {
            Paint();
        } else {
            std::fprintf(out_, "%s: %s\n", result.unit.Label().c_str(), device.text.c_str());
            Flush(out_);
        }
    }
    void WouldProgram(const UnitName& unit) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(out_, "would-program %s %s\n", unit.address.c_str(),
                     unit.interfaceName.empty() ? "-" : unit.interfaceName.c_str());
        Flush(out_);
    }
    void Summary(const std::vector<DeviceResult>& results) override {
        // Must come before the lock is taken, because StopPainting locks the same mutex and waits
        // for the painter, which needs it to finish. It also runs for empty results, so the live
        // lines are final either way.
        StopPainting();
        std::lock_guard<std::mutex> lock(mutex_);
        if (results.empty()) return;
        std::fprintf(out_, "\n%-15s  %-10s  %-22s  %8s  %s\n", "ADDRESS", "INTERFACE", "OUTCOME",
                     "SECONDS", "STATUS");
        for (const DeviceResult& r : results) {
            std::fprintf(out_, "%-15s  %-10s  %-22s  %8.2f  %s%s\n", r.unit.address.c_str(),
                         r.unit.interfaceName.empty() ? "-" : r.unit.interfaceName.c_str(),
                         OutcomeName(r.end.outcome), r.seconds, OutcomeText(r.end.outcome),
                         r.end.silence ? " (silent)" : "");
        }
        Flush(out_);
    }

private:
    static int Percent(const DeviceProgress& device) {
        if (device.total <= 0) return 0;
        // Widened before multiplying: 30000000 bytes times 100 is 3000000000, beyond 32 bits. The
        // division cuts off, so 999 of 1000 bytes gives 99, and 100 appears only once the total is
        // reached.
        return static_cast<int>(static_cast<std::int64_t>(device.accepted) * 100 / device.total);
    }

    std::string Line(const UnitName& unit, const DeviceProgress& device) const {
        const double seconds = device.Seconds();
        // The guard avoids dividing by zero right after the start. For example, 512000 bytes in 10
        // seconds are 500 KiB, shown as 50.0 KiB/s.
        const double rate = seconds > 0 ? device.accepted / 1024.0 / seconds : 0;
        std::array<char, 160> line{};
        std::snprintf(line.data(), line.size(), "%-15s %3d%% %7d/%-7d %7.1f KiB/s  ",
                      unit.Label().c_str(), Percent(device), device.accepted, device.total, rate);
        // The text is added outside the fixed buffer, so a long status is not cut to its 160
        // characters.
        return line.data() + device.text;
    }

    // Asks the painter for a redraw, starting it with the first session. With mutex_ held.
    void Paint() {
        dirty_ = true;
        // A thread that is joinable is already painting. After stopping none is started, and the
        // mark set above stays for StopPainting to draw.
        if (!painter_.joinable() && !stopped_) {
            painter_ = std::thread([this] {
                std::unique_lock<std::mutex> lock(mutex_);
                while (!stopped_) {
                    // Gives the mutex up while waiting. Only stopping ends the wait early; Paint
                    // does not wake it, so requests that come within the 100 ms share one drawing.
                    painted_.wait_for(lock, kProgressInterval, [this] { return stopped_; });
                    DrawOutsideTheLock(lock);
                }
            });
        }
    }

    // Rewrites every device's line in place; a new device adds a line below the others. The
    // lines are composed under the lock and written without it.
    void DrawOutsideTheLock(std::unique_lock<std::mutex>& lock) {
        if (!dirty_) return;
        // Cleared before composing: a Paint that comes while the lock is released below sets it
        // again and gets the next drawing.
        dirty_ = false;
        std::string screen;
        // Moves up to the first line of the last drawing. The first time there is nothing to go
        // back over, and terminals take a count of 0 as 1, hence the test. With two lines drawn
        // and a third unit added, the cursor goes up two, rewrites both and adds the third below.
        if (drawn_ > 0) screen += "\x1b[" + std::to_string(drawn_) + "A";
        for (const UnitName& unit : order_) {
            screen += "\r\x1b[2K" + Line(unit, devices_[unit]) + "\n";
        }
        drawn_ = order_.size();
        // Sessions can note their progress during the slow write. The screen text is a local copy,
        // so they cannot change it.
        lock.unlock();
        std::fputs(screen.c_str(), out_);
        Flush(out_);
        // The caller expects the lock held again, the painter for its next wait.
        lock.lock();
    }

    // The painter's last drawing, before anything else is printed below the lines.
    void StopPainting() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Set under the mutex, so the painter cannot test it, miss the notification and then sleep
        // out its interval.
        stopped_ = true;
        painted_.notify_all();
        // Released for the join: the painter has to take the mutex back before it can leave its
        // loop.
        lock.unlock();
        if (painter_.joinable()) painter_.join();
        lock.lock();
        // With the painter gone this thread may draw. It writes only if something changed after
        // the painter's last drawing.
        DrawOutsideTheLock(lock);
    }

    std::FILE* out_;
    bool live_;
    bool listing_;
    std::mutex mutex_;
    std::map<UnitName, DeviceProgress> devices_;
    std::vector<UnitName> order_;
    std::thread painter_;
    // Signalled only when painting is to stop.
    std::condition_variable painted_;
    bool dirty_ = false;
    bool stopped_ = false;
    // How many lines the last drawing left above the cursor.
    std::size_t drawn_ = 0;
};

}  // namespace

std::string UnitName::Label() const {
    return interfaceName.empty() ? address : address + " on " + interfaceName;
}

// Compares the same three fields as operator==, so the map and the search in order_ agree on what
// one unit is. Units that share an address behind different interfaces keep separate progress.
bool UnitName::operator<(const UnitName& other) const {
    return std::tie(address, interfaceName, mac) <
           std::tie(other.address, other.interfaceName, other.mac);
}

bool UnitName::operator==(const UnitName& other) const {
    return std::tie(address, interfaceName, mac) ==
           std::tie(other.address, other.interfaceName, other.mac);
}

// The interface a session would go through comes first, and the one that answered is used when
// none is set. Building names here keeps a unit's events under one key.
UnitName NameOf(const AnsweringDevice& unit) {
    return {unit.address,
            unit.sessionThrough.name.empty() ? unit.interfaceName : unit.sessionThrough.name,
            unit.mac};
}

void Report::Flush(std::FILE* out) {
    // The stream's error flag also catches a write that failed earlier, when the flush itself
    // succeeds. The mark is only ever set here, so one failure counts to the end of the run.
    if (std::fflush(out) != 0 || std::ferror(out) != 0) writeFailed_ = true;
}

std::unique_ptr<Report> MakeJsonLinesReport(std::FILE* out) {
    return std::make_unique<JsonLinesReport>(out);
}

std::unique_ptr<Report> MakeTextReport(std::FILE* out, bool live, bool listing) {
    return std::make_unique<TextReport>(out, live, listing);
}

}  // namespace zubrel::cli
