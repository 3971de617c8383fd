// The one running station every front-end uses (the terminal, both station windows, the page
// and API): a station set up, its engine's run on a thread of its own, its events handed to
// every listener, and the operator's actions as typed requests. A new action or a new field is
// added here once; each front-end only draws it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/StationSetup.h"

namespace zubrel::station {

// What an operator asks of a running station. `by` names who asked, for the record's action
// line: "terminal", "window", "api 198.18.0.9", "signal". A port is a value, never a verb: a
// port named "stop" is retried, not the station stopped.
struct StationAction {
    enum class Kind { Retry, Stop, Abort, Serial, Drain, Resume, Reload };
    Kind kind = Kind::Stop;
    std::string port;    // Retry, Serial
    std::string serial;  // Serial
    std::string by;

    static StationAction Retry(std::string port, std::string by);
    static StationAction Stop(std::string by);
    static StationAction Abort(std::string by);
    static StationAction Serial(std::string port, std::string serial, std::string by);
    static StationAction Drain(std::string by);
    static StationAction Resume(std::string by);
    static StationAction Reload(std::string by);
};

class RunningStation {
public:
    using Listener = std::function<void(const Json& event)>;
    // The settings as the config file says them now, for a reload; false, with why, when they
    // cannot be read.
    using ReadChoices = std::function<bool(StationChoices& choices, std::string& why)>;

    // The station of `choices`, not running yet; nothing, with the reason in `problem`, when it
    // cannot start (SetUpStation's rules).
    static std::unique_ptr<RunningStation> SetUp(const StationChoices& choices,
                                                 SetupProblem& problem,
                                                 StationSystem system = SystemOfThisMachine());
    // Ends the running sessions at once and waits for the engine's thread.
    ~RunningStation();
    RunningStation(const RunningStation&) = delete;
    RunningStation& operator=(const RunningStation&) = delete;

    // Every event of the engine (record lines, port changes) also goes to `listener`, from any
    // thread; it must not wait long.
    void Listen(Listener listener);
    // Where a reload reads its settings; without it, a reload is refused.
    void ReloadFrom(ReadChoices read) { readChoices_ = std::move(read); }
    // Runs the engine on a thread of its own; the thread starts in the caller's network
    // namespace, and every socket of the station is opened on it or on threads it starts.
    void Start();
    // Until the run has ended (stopped and every session over, or its units done).
    void Wait();
    bool Ended() const { return ended_; }

    StationSnapshot Snapshot() const { return station_->Engine().Snapshot(); }
    ActionResult Act(const StationAction& action);

    // What it was set up with: the image, the record, the start's notes, the service.
    const Station& Setup() const { return *station_; }
    bool RecordFailed() const { return station_->Engine().RecordFailed(); }
    bool Aborted() const { return station_->Engine().Aborted(); }
    bool AnyFailed() const { return station_->Engine().AnyFailed(); }

private:
    RunningStation() = default;
    void Tell(const Json& event);
    ActionResult Reload(const std::string& by);

    std::unique_ptr<Station> station_;
    std::mutex listenersMutex_;
    std::vector<Listener> listeners_;
    ReadChoices readChoices_;
    StationSystem system_;  // a reload's sockets are the start's
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace zubrel::station
