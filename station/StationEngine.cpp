// The station's loop: a probe through every port that is not flashing, each port's machine told
// what its probe saw, a thread per session, and the record written as units start and end.
#include "station/StationEngine.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "devicelink/Discovery.h"
#include "devicelink/FlashSession.h"
#include "devicelink/StatusTexts.h"

namespace zubrel::station {

namespace {

using Clock = std::chrono::steady_clock;

// The discovery's own texts ("Waiting for Login...") are the window's; a station shows none.
class QuietWindow final : public MainWindowOps {
public:
    void SetFieldText(WindowField, const std::string&) override {}
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void PumpPendingMessages() override {}
};

constexpr char kBlockTextStart[] = "Now Programming Address = ";
constexpr double kRateAfterSeconds = 60;

// A unit of this run: its port and link-layer address. Ports are separate networks, so one
// address behind two ports is two units.
std::string UnitKey(const std::string& port, const std::string& mac) { return port + " " + mac; }
// Login refusals in a row, with no unit passed between, before the password setting is doubted.
constexpr int kLoginRefusalsToWarn = 3;
constexpr char kRecordHoldsUnits[] = "record not writable: units wait";

}  // namespace

struct StationEngine::Port {
    explicit Port(BroadcastInterface port) : through(std::move(port)), machine(through.name) {}

    BroadcastInterface through;
    PortMachine machine;
    std::thread session;
    std::string status;  // the session's last text
    std::int32_t acceptedBytes = 0;
    int blockAddress = -1;
    double lastUnitSeconds = -1;
};

// A session's stand-in for the main window: its texts and progress land on its port.
class StationEngine::PortWindow final : public MainWindowOps {
public:
    PortWindow(StationEngine& engine, Port& port) : engine_(engine), port_(port) {}

    void SetFieldText(WindowField field, const std::string& text) override {
        if (field != WindowField::Status) return;
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        port_.status = text;
        if (text.rfind(kBlockTextStart, 0) == 0) {
            port_.blockAddress = static_cast<int>(
                std::strtol(text.c_str() + sizeof kBlockTextStart - 1, nullptr, 16));
        }
    }
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void PumpPendingMessages() override {}
    void NoteAcceptedBytes(std::int32_t bytes) override {
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        port_.acceptedBytes = bytes;
    }

private:
    StationEngine& engine_;
    Port& port_;
};

StationEngine::StationEngine(StationConfig config, MakeDatagramSocket makeDatagram,
                             MakeStreamSocket makeStream, UnitRecord* record, EventSink events)
    : config_(std::move(config)),
      makeDatagram_(std::move(makeDatagram)),
      makeStream_(std::move(makeStream)),
      record_(record),
      events_(std::move(events)),
      passed_(config_.passedBefore),
      startedAt_(Clock::now()) {
    for (const BroadcastInterface& port : config_.ports) {
        ports_.push_back(std::make_unique<Port>(port));
    }
}

StationEngine::~StationEngine() {
    Abort();
    for (auto& port : ports_) {
        if (port->session.joinable()) port->session.join();
    }
}

void StationEngine::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startedAt_ = Clock::now();
    }
    for (;;) {
        const Clock::time_point cycle = Clock::now();
        WriteKeptLines();
        ProbeOnce();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_until(lock, cycle + config_.probeEvery, [&] { return Finished(); });
        if (Finished()) break;
    }
    for (auto& port : ports_) {
        if (port->session.joinable()) port->session.join();
    }
    WriteKeptLines();
    FlushEvents();
}

bool StationEngine::Finished() const {
    const bool enough = config_.units > 0 && passedUnits_.size() + failedUnits_.size() >=
                                                 static_cast<std::size_t>(config_.units);
    return (stopping_ || enough) && running_ == 0;
}

void StationEngine::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void StationEngine::Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    aborted_ = true;
    changed_.notify_all();
}

bool StationEngine::Aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

bool StationEngine::Retry(const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& candidate : ports_) {
        if (candidate->machine.Port() != port || !candidate->machine.Retry()) continue;
        QueuePhase(*candidate);
        changed_.notify_all();
        return true;
    }
    return false;
}

bool StationEngine::AnyFailed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !failedUnits_.empty();
}

StationSnapshot StationEngine::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StationSnapshot snapshot;
    for (const auto& port : ports_) {
        PortSnapshot view;
        view.port = port->machine.Port();
        view.phase = port->machine.Phase();
        view.mac = port->machine.Mac();
        view.address = port->machine.Unit().address;
        view.text = view.phase == PortPhase::Flashing ? port->status : port->machine.Text();
        view.acceptedBytes = port->acceptedBytes;
        view.payloadBytes = config_.image->PayloadLength();
        view.blockAddress = view.phase == PortPhase::Flashing ? port->blockAddress : -1;
        view.lastUnitSeconds = port->lastUnitSeconds;
        snapshot.ports.push_back(std::move(view));
    }
    snapshot.passed = static_cast<int>(passedUnits_.size());
    snapshot.failed = static_cast<int>(failedUnits_.size());
    snapshot.attempts = attempts_;
    snapshot.secondsRunning = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    // A rate over the first seconds says nothing (one unit in 3 s is 1200 an hour).
    if (snapshot.secondsRunning >= kRateAfterSeconds) {
        snapshot.unitsPerHour =
            (snapshot.passed + snapshot.failed) * 3600.0 / snapshot.secondsRunning;
    }
    snapshot.stopping = stopping_;
    snapshot.warnings = warnings_;
    snapshot.recordProblem = recordProblem_;
    snapshot.recordLinesKept = recordLinesKept_;
    return snapshot;
}

void StationEngine::QueuePhase(const Port& port) {
    Json event = {{"event", "port"},
                  {"time", UtcTimestamp()},
                  {"interface", port.machine.Port()},
                  {"state", PhaseName(port.machine.Phase())}};
    if (!port.machine.Mac().empty()) event["mac"] = port.machine.Mac();
    if (!port.machine.Text().empty()) event["text"] = port.machine.Text();
    pendingEvents_.push_back(std::move(event));
}

void StationEngine::FlushEvents() {
    std::vector<Json> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events.swap(pendingEvents_);
    }
    if (!events_) return;
    for (const Json& event : events) events_(event);
}

// One probe through every port that is not flashing, all at once, each from a socket of its
// own; what each port's probe saw goes to its machine.
void StationEngine::ProbeOnce() {
    const std::unique_ptr<DatagramSocket> socket = makeDatagram_();
    // Each cycle takes every port's identity afresh: an adapter pulled and plugged back, a
    // driver reset or a new address gives the same name another index.
    const std::vector<BroadcastInterface> present = socket->BroadcastInterfaces();
    std::vector<std::string> probing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        for (const auto& port : ports_) {
            const PortPhase before = port->machine.Phase();
            const std::string textBefore = port->machine.Text();
            const auto found = std::find_if(present.begin(), present.end(),
                                            [&](const BroadcastInterface& candidate) {
                                                return candidate.name == port->through.name;
                                            });
            if (found == present.end()) {
                port->machine.Gone(
                    "the port is not there (its adapter pulled?) or has no IPv4 address: back "
                    "when it is");
            } else {
                port->through = *found;
                port->machine.Back();
                if (!found->linkUp) port->machine.NoLink();
            }
            if (port->machine.Phase() != before || port->machine.Text() != textBefore) {
                QueuePhase(*port);
            }
            if (found != present.end() && found->linkUp && port->machine.Probing()) {
                probing.push_back(port->machine.Port());
            }
        }
    }
    FlushEvents();
    if (probing.empty()) return;
    DeviceLinkSettings settings = config_.settings;
    settings.probeInterface.clear();
    settings.probeInterfaces = probing;
    QuietWindow quiet;
    std::vector<AnsweringDevice> answering;
    DetectDevices(*socket, quiet, settings, &answering);

    // A station's ports are separate networks by the operator's word: a unit is the answers to
    // one port's probe, whatever other port saw the same link-layer address. Only an answer
    // that came in through another port shows that two ports share a network.
    std::map<std::string, Sighting> seen;
    for (const std::string& name : probing) seen[name];
    for (const AnsweringDevice& unit : answering) {
        std::vector<std::string> through{unit.interfaceName};
        through.insert(through.end(), unit.alsoThrough.begin(), unit.alsoThrough.end());
        for (const std::string& name : through) {
            const auto port = seen.find(name);
            if (port == seen.end()) continue;
            AnsweringDevice mine = unit;
            mine.interfaceName = name;
            mine.alsoThrough.clear();
            mine.answersCameInThrough.clear();
            for (const auto& candidate : ports_) {
                if (candidate->through.name == name) mine.sessionThrough = candidate->through;
            }
            port->second.units.push_back(std::move(mine));
            if (!unit.answersCameInThrough.empty()) port->second.sharedNetwork = true;
        }
        for (const std::string& name : unit.answersCameInThrough) {
            const auto port = seen.find(name);
            if (port != seen.end()) port->second.sharedNetwork = true;
        }
    }

    std::vector<std::pair<Port*, AnsweringDevice>> toStart;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& port : ports_) {
            const auto sighting = seen.find(port->machine.Port());
            if (sighting == seen.end()) continue;
            const PortPhase before = port->machine.Phase();
            const std::string macBefore = port->machine.Mac();
            const std::string textBefore = port->machine.Text();
            // A unit of this run flashed again (a retry) is no further unit.
            const bool again = sighting->second.units.size() == 1 &&
                               startedUnits_.count(UnitKey(
                                   port->machine.Port(), sighting->second.units.front().mac)) != 0;
            // A line that must trace every unit starts none it could not write.
            const bool recordHolds = config_.recordRequired && recordLinesKept_ > 0;
            port->machine.SetWaitingText(recordHolds ? kRecordHoldsUnits : "");
            const bool mayStart =
                !stopping_ && !recordHolds &&
                (config_.units == 0 || again ||
                 startedUnits_.size() < static_cast<std::size_t>(config_.units));
            std::optional<AnsweringDevice> unit =
                port->machine.Saw(sighting->second, passed_, mayStart);
            if (port->machine.Phase() != before || port->machine.Mac() != macBefore ||
                port->machine.Text() != textBefore) {
                QueuePhase(*port);
            }
            if (!unit) continue;
            startedUnits_.insert(UnitKey(port->machine.Port(), unit->mac));
            ++attempts_;
            ++running_;
            port->status.clear();
            port->acceptedBytes = 0;
            port->blockAddress = -1;
            toStart.emplace_back(port.get(), std::move(*unit));
        }
    }
    FlushEvents();
    // The port's last session has ended (its machine took a new unit): joining waits only for
    // that thread to return.
    for (auto& [port, unit] : toStart) {
        if (port->session.joinable()) port->session.join();
        port->session = std::thread(&StationEngine::RunSession, this, std::ref(*port), unit);
    }
}

void StationEngine::RunSession(Port& port, AnsweringDevice unit) {
    const Clock::time_point began = Clock::now();
    const Json start = {
        {"event", "unit-start"},    {"interface", port.machine.Port()}, {"mac", unit.mac},
        {"address", unit.address},  {"image", config_.imageName},       {"sha256", config_.sha256},
        {"started", UtcTimestamp()}};
    WriteLine(start);

    // The device needs this long after the probe before it takes a login.
    bool cut = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cut = changed_.wait_for(lock, config_.settings.loginPause, [&] { return aborted_; });
    }
    ProgramEnd end{ProgramOutcome::ConnectError, false};
    if (!cut) {
        const std::unique_ptr<StreamSocket> socket = makeStream_([this] { return Aborted(); });
        PortWindow window(*this, port);
        end = RunFlashSession(*socket, window, *config_.image, unit.address, config_.password,
                              config_.settings, unit.sessionThrough);
    }

    std::string outcome;
    std::string text;
    std::int32_t accepted = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool succeeded = !cut && end.outcome == ProgramOutcome::Succeeded;
        outcome = succeeded ? "succeeded" : aborted_ ? "interrupted" : "failed";
        text = cut ? "the station was stopped before the login" : OutcomeText(end.outcome);
        accepted = succeeded ? config_.image->PayloadLength() : port.acceptedBytes;
        port.machine.Ended(succeeded ? ProgramOutcome::Succeeded : end.outcome, text);
        port.lastUnitSeconds = std::chrono::duration<double>(Clock::now() - began).count();
        NoteLogin(end.outcome == ProgramOutcome::LoginError && !cut, succeeded);
        if (succeeded) {
            passedUnits_.insert(UnitKey(port.machine.Port(), unit.mac));
            failedUnits_.erase(UnitKey(port.machine.Port(), unit.mac));
            passed_.insert(unit.mac);
        } else if (passedUnits_.count(UnitKey(port.machine.Port(), unit.mac)) == 0) {
            failedUnits_.insert(UnitKey(port.machine.Port(), unit.mac));
        }
        --running_;
        QueuePhase(port);
        changed_.notify_all();
    }
    WriteLine(EndLine(start, outcome, text, accepted / 256, accepted));
    FlushEvents();
}

void StationEngine::NoteLogin(bool refused, bool succeeded) {
    if (succeeded) {
        loginRefusalsInARow_ = 0;
        return;
    }
    if (!refused) return;
    if (++loginRefusalsInARow_ != kLoginRefusalsToWarn) return;
    const std::string text = std::to_string(kLoginRefusalsToWarn) +
                             " units in a row refused the login (\"" + status::kLoginError +
                             "\"): the password setting (" + config_.passwordSource +
                             ") may be wrong";
    warnings_.push_back(text);
    pendingEvents_.push_back({{"event", "warning"}, {"time", UtcTimestamp()}, {"text", text}});
}

void StationEngine::WriteLine(const Json& line) {
    std::optional<Json> change;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        if (record_ != nullptr) {
            record_->Append(line);
            change = RecordChange();
        }
    }
    if (!events_) return;
    events_(line);
    if (change) events_(*change);
}

void StationEngine::WriteKeptLines() {
    std::optional<Json> change;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        if (record_ == nullptr || record_->KeptLines() == 0) return;
        record_->WriteKept();
        change = RecordChange();
    }
    if (events_ && change) events_(*change);
}

std::optional<Json> StationEngine::RecordChange() {
    const std::size_t kept = record_->KeptLines();
    {
        // The snapshot reads them under mutex_ alone, so that a view never waits on the disk.
        std::lock_guard<std::mutex> lock(mutex_);
        recordProblem_ = kept > 0 ? record_->Problem() : std::string();
        recordLinesKept_ = static_cast<int>(kept);
    }
    const bool failing = kept > 0;
    if (failing == recordFailing_) return std::nullopt;
    recordFailing_ = failing;
    Json event = {{"event", "record"}, {"time", UtcTimestamp()}};
    if (failing) {
        event["state"] = "failing";
        event["text"] = record_->Problem();
        event["kept"] = kept;
    } else {
        event["state"] = "writing";
        event["text"] = "the record " + record_->Path() + " is written again, the lines kept first";
    }
    return event;
}

}  // namespace zubrel::station
