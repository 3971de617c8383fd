// `station`: the station's engine under a terminal. One line per port and a tally, redrawn in
// place by a thread of its own at most ten times a second, JSON Lines without a terminal, or a
// line per finished unit into systemd's journal; sessions never wait on any. With --listen, the
// page and API too (stationweb/). `record`: a station's record as CSV.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "SystemSockets.h"
#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "cli/Terminal.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"
#include "station/StationEngine.h"
#include "station/StationSetup.h"
#include "station/UnitRecord.h"
#include "stationweb/HttpServer.h"
#include "stationweb/StationApi.h"
#include "stationweb/StationFeed.h"

namespace zubrel::cli {

namespace {

using Clock = std::chrono::steady_clock;
using station::Json;
using station::PortPhase;
using station::StationEngine;
using station::StationSnapshot;

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string Duration(double seconds) {
    const long whole = static_cast<long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

std::string TallyLine(const StationSnapshot& snapshot) {
    char rate[32] = "--";
    if (snapshot.unitsPerHour >= 0) std::snprintf(rate, sizeof rate, "%.1f", snapshot.unitsPerHour);
    char text[160];
    std::snprintf(text, sizeof text, "passed %d  failed %d  %s units/hour  running %s%s",
                  snapshot.passed, snapshot.failed, rate, Duration(snapshot.secondsRunning).c_str(),
                  snapshot.stopping ? "  (stopping: no new unit starts)" : "");
    return text;
}

std::string PortLine(const station::PortSnapshot& port) {
    std::string progress;
    if (port.phase == PortPhase::Flashing && port.payloadBytes > 0) {
        progress = std::to_string(100LL * port.acceptedBytes / port.payloadBytes) + "%";
    } else if (port.lastUnitSeconds >= 0) {
        progress = Seconds(port.lastUnitSeconds);
    }
    char text[512];
    std::snprintf(text, sizeof text, "%-10s %-9s %-17s %-7s %s", port.port.c_str(),
                  station::PhaseName(port.phase), port.mac.empty() ? "-" : port.mac.c_str(),
                  progress.c_str(), port.text.c_str());
    return text;
}

// A finished unit as the journal takes it: "eth0 02:00:5e:10:00:01 succeeded 3.4 s", and the
// device's text when it failed; a failure at the journal's warning priority.
std::string JournalLine(const Json& unit) {
    const std::string outcome = unit.value("outcome", "");
    std::string line = outcome == "succeeded" ? "" : "<4>";
    line += unit.value("interface", "") + " " + unit.value("mac", "-") + " " + outcome;
    if (const std::optional<double> seconds = stationweb::UnitLineSeconds(unit)) {
        line += " " + Seconds(*seconds);
    }
    if (outcome != "succeeded" && !unit.value("text", "").empty()) {
        line += " " + unit.value("text", "");
    }
    return line;
}

// How the view draws: redrawn in place on a terminal, every event as JSON Lines, or a line per
// finished unit for the journal.
enum class ViewKind { Live, Json, Journal };

// Draws the engine's state.
class StationView {
public:
    StationView(ViewKind kind, const StationEngine* engine)
        : live_(kind == ViewKind::Live), journal_(kind == ViewKind::Journal), engine_(engine) {}
    ~StationView() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    StationView(const StationView&) = delete;
    StationView& operator=(const StationView&) = delete;

    // The engine's sink: queues, never writes.
    void Queue(const Json& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }

    void Start() {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                wake_.wait_for(lock, kRedrawEvery, [this] { return done_; });
                lock.unlock();
                Draw();
                lock.lock();
            }
        });
    }

    // The last drawing, then the tally.
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        Draw();
        const StationSnapshot snapshot = engine_->Snapshot();
        if (live_) {
            std::printf("\n");
        } else if (journal_) {
            std::printf("%s\n", TallyLine(snapshot).c_str());
        } else {
            Json tally = {{"event", "tally"},
                          {"time", station::UtcTimestamp()},
                          {"passed", snapshot.passed},
                          {"failed", snapshot.failed},
                          {"seconds", snapshot.secondsRunning},
                          {"attempts", snapshot.attempts}};
            if (snapshot.unitsPerHour >= 0) tally["units_per_hour"] = snapshot.unitsPerHour;
            std::printf("%s\n", tally.dump().c_str());
        }
        std::fflush(stdout);
        if (live_) std::fprintf(stderr, "%s\n", TallyLine(snapshot).c_str());
    }

private:
    void Draw() {
        std::vector<Json> events;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events.swap(events_);
        }
        if (journal_) {
            for (const Json& event : events) {
                if (event.value("event", "") == "unit") {
                    std::printf("%s\n", JournalLine(event).c_str());
                }
            }
            std::fflush(stdout);
            return;
        }
        if (!live_) {
            for (const Json& event : events) {
                std::printf("%s\n",
                            event.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
            }
            std::fflush(stdout);
            return;
        }
        const StationSnapshot snapshot = engine_->Snapshot();
        std::string screen;
        if (drawnLines_ > 0) screen += "\x1b[" + std::to_string(drawnLines_) + "A";
        for (const auto& port : snapshot.ports) screen += "\r\x1b[2K" + PortLine(port) + "\n";
        screen += "\r\x1b[2K" + TallyLine(snapshot) + "\n";
        drawnLines_ = static_cast<int>(snapshot.ports.size()) + 1;
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
    }

    const bool live_;
    const bool journal_;
    const StationEngine* engine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Json> events_;
    bool done_ = false;
    std::thread thread_;
    int drawnLines_ = 0;
};

// Lines typed on the terminal: a port's name retries its failed unit. The reader blocks on the
// terminal, so it is left to end with the process.
struct TypedRetries {
    std::mutex mutex;
    std::vector<std::string> ports;
};

void ReadRetries(const std::shared_ptr<TypedRetries>& retries) {
    std::thread([retries] {
        while (const std::optional<std::string> line = ReadLineUnlessInterrupted()) {
            std::string port = *line;
            port.erase(0, port.find_first_not_of(" \t"));
            port.erase(port.find_last_not_of(" \t\r") + 1);
            if (port.rfind("retry ", 0) == 0) port.erase(0, 6);
            std::lock_guard<std::mutex> lock(retries->mutex);
            retries->ports.push_back(port);
        }
    }).detach();
}

}  // namespace

int RunStation(const StationOptions& options) {
    Interrupt::Install();

    station::StationChoices choices;
    choices.imagePath = options.image;
    choices.ports = options.interfaces;
    choices.recordPath = options.record;
    choices.passwordFile = options.passwordFile;
    choices.units = options.units;
    choices.sessionSilence =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.timeoutSeconds * 1000));
    choices.runName = "zubrel32-flash station";
    choices.listen = options.listen;
    choices.controlTokenFile = options.controlTokenFile;
    std::unique_ptr<StationView> view;
    // The page's feed takes the events once the page is served.
    stationweb::StationFeed feed;
    std::atomic<bool> serving{false};
    station::SetupProblem problem;
    const std::unique_ptr<station::Station> station = station::SetUpStation(
        choices,
        [&view, &feed, &serving](const Json& event) {
            view->Queue(event);
            if (serving) feed.Queue(event);
        },
        problem);
    if (!station) {
        Complain(problem.text);
        return problem.kind == station::SetupProblem::Kind::Image ? kExitBadImage : kExitUsage;
    }
    for (const std::string& note : station->Notes()) Complain(note);
    StationEngine& engine = station->Engine();
    const std::string& recordPath = station->RecordPath();
    const std::size_t portCount = options.interfaces.size();

    std::unique_ptr<stationweb::StationApi> api;
    std::unique_ptr<stationweb::HttpServer> server;
    if (const std::optional<station::ListenAddress>& listen = station->Listen()) {
        stationweb::StationFacts facts;
        facts.version = ZUBREL32_VERSION;
        facts.imageName = std::filesystem::u8path(options.image).filename().u8string();
        facts.sha256 = station->Image().sha256;
        facts.recordPath = recordPath;
        stationweb::StationSources sources;
        sources.snapshot = [&engine] { return engine.Snapshot(); };
        sources.unitSeconds = [&feed] { return feed.Seconds(); };
        sources.record = [recordPath]() -> std::unique_ptr<std::istream> {
            return std::make_unique<std::ifstream>(std::filesystem::u8path(recordPath),
                                                   std::ios::binary);
        };
        stationweb::StationControl control;
        control.token = station->ControlToken();
        control.retry = [&engine](const std::string& port) { return engine.Retry(port); };
        control.stop = [&engine] { engine.Stop(); };
        api = std::make_unique<stationweb::StationApi>(facts, sources, control, *listen,
                                                       stationweb::MachineNames());
        std::string why;
        server = stationweb::StartHttpServer(*listen, *api, feed, why);
        if (!server) {
            Complain(why);
            return kExitUsage;
        }
        serving = true;
        Complain("the station's page: http://" + listen->address + ":" +
                 std::to_string(listen->port) + "/" +
                 (control.token ? " (Retry and Stop with the control token)" : ""));
    }

    const bool live = !options.json && StandardOutputTakesLiveLines();
    const ViewKind kind = live                                         ? ViewKind::Live
                          : !options.json && StandardOutputIsJournal() ? ViewKind::Journal
                                                                       : ViewKind::Json;
    view = std::make_unique<StationView>(kind, &engine);
    if (live) {
        std::fprintf(stderr,
                     "Station on %zu port(s), record %s. Type a port's name and Enter to retry "
                     "its failed unit; Ctrl+C to stop.\n",
                     portCount, recordPath.c_str());
    }
    view->Start();
    auto retries = std::make_shared<TypedRetries>();
    if (live && StandardInputIsTerminal()) ReadRetries(retries);

    std::atomic<bool> ended{false};
    std::thread running([&] {
        engine.Run();
        ended = true;
    });
    while (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (Interrupt::Immediate()) {
            engine.Abort();
        } else if (Interrupt::Requested()) {
            engine.Stop();
        }
        std::vector<std::string> typed;
        {
            std::lock_guard<std::mutex> lock(retries->mutex);
            typed.swap(retries->ports);
        }
        for (const std::string& port : typed) {
            if (!port.empty() && !engine.Retry(port)) {
                Complain(port + ": no failed unit to retry there");
            }
        }
    }
    running.join();
    if (server) server->Stop();
    view->Finish();

    if (engine.RecordFailed()) {
        Complain("the record " + recordPath + " could not be written");
        return kExitReportLost;
    }
    if (engine.Aborted()) return Interrupt::ExitStatus();
    return engine.AnyFailed() ? kExitSomeFailed : kExitSucceeded;
}

int RunRecord(const RecordOptions& options) {
    std::ifstream lines(std::filesystem::u8path(options.record), std::ios::binary);
    if (!lines) {
        Complain("cannot read the record " + options.record);
        return kExitUsage;
    }
    station::WriteCsv(lines, std::cout);
    std::cout.flush();
    if (!std::cout) {
        Complain("the CSV could not be written to standard output");
        return kExitReportLost;
    }
    return kExitSucceeded;
}

}  // namespace zubrel::cli
