// The running station: its thread, its listeners, and each action to the engine's own call.
#include "station/RunningStation.h"

namespace zubrel::station {

// The braces fill StationAction's members in their declared order: kind, port, serial, by. The {}
// holds the place of a serial this action does not use; a member added between them would shift
// each of these lists.
StationAction StationAction::Retry(std::string port, std::string by) {
    return {Kind::Retry, std::move(port), {}, std::move(by)};
}
StationAction StationAction::Stop(std::string by) { return {Kind::Stop, {}, {}, std::move(by)}; }
StationAction StationAction::Abort(std::string by) { return {Kind::Abort, {}, {}, std::move(by)}; }
StationAction StationAction::Serial(std::string port, std::string serial, std::string by) {
    return {Kind::Serial, std::move(port), std::move(serial), std::move(by)};
}

StationAction StationAction::Drain(std::string by) { return {Kind::Drain, {}, {}, std::move(by)}; }
StationAction StationAction::Resume(std::string by) {
    return {Kind::Resume, {}, {}, std::move(by)};
}
StationAction StationAction::Reload(std::string by) {
    return {Kind::Reload, {}, {}, std::move(by)};
}

std::unique_ptr<RunningStation> RunningStation::SetUp(const StationChoices& choices,
                                                      SetupProblem& problem, StationSystem system) {
    // The constructor is private, which std::make_unique cannot reach. The object sits on the
    // heap, so `self`, which the event callback keeps, stays valid when the unique_ptr is handed
    // to the caller. Listen can only follow SetUp, so an event told during the setup finds no
    // listener.
    std::unique_ptr<RunningStation> running(new RunningStation());
    RunningStation* self = running.get();
    // Copied before the last argument below moves `system` away; Reload needs its own.
    running->system_ = system;
    running->station_ = SetUpStation(
        choices, [self](const Json& event) { self->Tell(event); }, problem, std::move(system));
    if (!running->station_) return nullptr;
    return running;
}

RunningStation::~RunningStation() {
    // Never started, or already joined by Wait: no run to end. Otherwise the join must come before
    // the members go, since destroying a joinable std::thread terminates the program.
    if (!thread_.joinable()) return;
    station_->Engine().Abort();
    thread_.join();
}

void RunningStation::Listen(Listener listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
}

void RunningStation::Tell(const Json& event) {
    // Held while the listeners run, so events reach them one at a time. A listener that calls
    // Listen would wait on this lock for ever.
    std::lock_guard<std::mutex> lock(listenersMutex_);
    for (const Listener& listener : listeners_) listener(event);
}

void RunningStation::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        station_->Engine().Run();
        // Set on the engine's thread after Run returns, so Ended can be polled without joining.
        ended_ = true;
    });
}

void RunningStation::Wait() {
    if (thread_.joinable()) thread_.join();
}

// A reload that changes nothing is said as an event; the running settings stay.
ActionResult RunningStation::Reload(const std::string& by) {
    StationChoices choices;
    std::string why;
    SetupProblem problem;
    if (!readChoices_) {
        // `why` is filled when the settings cannot be read; when they were read but ReloadStation
        // refused them, it is still empty and the reason is taken from `problem`. The engine
        // itself announces a reload that went through.
        why = "the station reads no config file (--config): nothing to reload";
    } else if (readChoices_(choices, why) &&
               ReloadStation(*station_, choices, by, problem, system_)) {
        return {true, {}};
    } else if (why.empty()) {
        why = problem.text;
    }
    Tell({{"event", "reload"},
          {"time", UtcTimestamp()},
          {"state", "refused"},
          {"by", by},
          {"text", why}});
    return {false, why};
}

ActionResult RunningStation::Act(const StationAction& action) {
    StationEngine& engine = station_->Engine();
    switch (action.kind) {
        case StationAction::Kind::Retry:
            if (engine.Retry(action.port, action.by)) return {true, {}};
            return {false, action.port + ": no failed or earlier-passed unit to retry there"};
        case StationAction::Kind::Stop:
            engine.Stop(action.by);
            return {true, {}};
        case StationAction::Kind::Abort:
            engine.Abort(action.by);
            return {true, {}};
        case StationAction::Kind::Serial:
            return engine.Scan(action.port, action.serial, action.by);
        case StationAction::Kind::Drain:
        case StationAction::Kind::Resume: {
            // Paused or going on all the same; the text says why a restart would not keep it.
            std::string why;
            if (action.kind == StationAction::Kind::Drain) {
                engine.Drain(action.by, why);
            } else {
                engine.Resume(action.by, why);
            }
            return {true, why};
        }
        case StationAction::Kind::Reload:
            return Reload(action.by);
    }
    // Reached only with a kind outside the enum, as each case above returns.
    return {false, "an action this station does not know"};
}

}  // namespace zubrel::station
