// A flashing station: it watches a set of ports, probing through each every two seconds or so,
// and flashes each unit that appears, through its port, in parallel with every other port; a
// unit that passed is not flashed again while it stays, nor anywhere once it passed. Each port
// is a PortMachine; the engine feeds them probes and sessions, writes the record, keeps the
// tally, and hands snapshots to whatever draws them (a terminal, a window).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"
#include "station/AfterUnit.h"
#include "station/PortMachine.h"
#include "station/UnitRecord.h"

namespace zubrel::station {

// Whether each unit is given a serial number (scanned) before it is flashed: never, when the
// operator scans one, or always (a unit waits for its serial).
enum class SerialRule { Off, Optional, Required };

// What an operator's action came to: done, or refused with why ("SN123 passed at 10:31 on eth2
// as 02:...").
struct ActionResult {
    bool done = false;
    std::string text;
};

struct StationConfig {
    std::vector<BroadcastInterface> ports;
    const image::ImageState* image = nullptr;
    std::string imageName;       // the file's name, for the record
    std::string sha256;          // of what is sent
    std::string password;        // checked already
    std::string passwordSource;  // where it came from, to name when logins keep failing
    DeviceLinkSettings settings;
    std::chrono::milliseconds probeEvery{2000};
    int units = 0;                       // end once this many units of this run finished; 0: never
    bool recordRequired = false;         // no new unit starts while record lines wait to be written
    // What the record says of each unit's last session with this image (every unit that took
    // it is there); a unit in it is "passed earlier" or stays failed until Retry.
    PortMachine::Earlier earlier;
    // Paused (drained) from the start, as the last run left it; `drainFile` keeps that state
    // across a restart (in the record's folder): there while paused, removed on resume.
    bool drained = false;
    std::string drainFile;
    // The line's own step after each unit's session, run in `recordFolder`; none when not given.
    AfterUnitCommand afterUnit;
    std::string recordFolder;
    SerialRule serial = SerialRule::Off;
    // A serial must match it whole; empty: any serial.
    std::string serialPattern;
    // The serial numbers that passed, in the record: one is not given to another unit.
    std::map<std::string, PassedSerial> passedSerials;
    // For the status, so that a rollout can wait for them; the config file is watched for a
    // change on disk that the station does not run yet.
    std::string imagePath;
    std::string configPath;
    std::string configSha256;
};

// What a reload changes between units: sessions running finish with what they started with,
// every unit after takes these.
struct StationReload {
    std::shared_ptr<const image::ImageState> image;
    std::string imageName;
    std::string sha256;
    std::vector<BroadcastInterface> ports;
    AfterUnitCommand afterUnit;
    PortMachine::Earlier earlier;  // the record's history for the new image
    std::string imagePath;
    std::string configSha256;
};

// What a view draws of one port.
struct PortSnapshot {
    std::string port;
    PortPhase phase = PortPhase::Waiting;
    std::string mac;
    std::string address;
    std::string text;                // the device's text of a failure, a refusal's reason, a status
    std::int32_t acceptedBytes = 0;  // of payloadBytes, while flashing
    std::int32_t payloadBytes = 0;
    int blockAddress = -1;        // the block being sent ("Now Programming Address"), -1: none
    double lastUnitSeconds = -1;  // how long the last unit through this port took; -1: none yet
    bool link = true;             // the port's cable is plugged (its carrier seen)
    // The serial number of the port's unit, or of the next unit plugged in; empty: none.
    std::string serial;
    // Why the last serial scanned for this port was refused; empty once one is taken or the
    // unit leaves.
    std::string serialProblem;
};

struct StationSnapshot {
    std::vector<PortSnapshot> ports;
    int passed = 0;    // units of this run that took the image
    int failed = 0;    // units of this run that failed or were interrupted and have not passed
    int attempts = 0;  // sessions of this run, retries included
    // Units of this run that had taken this image before (elsewhere, or in the record) and were
    // not flashed again.
    int passedEarlier = 0;
    int failedChecks = 0;  // after-unit commands that did not pass
    // Units of this run that ended, by port and outcome ("passed", "failed", "interrupted"),
    // every session counted: counters that only grow.
    std::map<std::pair<std::string, std::string>, long> endedByPortAndOutcome;
    long refusals = 0;  // times a port refused what answered through it
    double secondsRunning = 0;
    // Finished units per hour; -1 in the first minute, which says nothing.
    double unitsPerHour = -1;
    bool stopping = false;                // no new unit starts
    SerialRule serial = SerialRule::Off;  // whether a serial is scanned for each unit
    // Paused by the operator (drain): "draining" while units finish, "drained" once none runs;
    // empty while running.
    std::string pause;
    // The image every unit that starts now takes, the config it came from, the last reload.
    std::string imageName;
    std::string imagePath;
    std::string imageSha256;
    std::string configSha256;
    std::string reloadedAt;  // UTC; empty: never
    // Since when the config file on disk differs from the one running (UTC); empty: it does not.
    std::string configChangedSince;
    // What the operator should look at, said once each: "3 units in a row refused the login...".
    std::vector<std::string> warnings;
    // Why record lines cannot be written ("cannot write the record ...: No space left on
    // device"), and how many wait in memory to be; empty and 0 once every line is written.
    std::string recordProblem;
    int recordLinesKept = 0;
};

class StationEngine {
public:
    using MakeDatagramSocket = std::function<std::unique_ptr<DatagramSocket>()>;
    // A session socket that gives up at once when `aborted` says so.
    using MakeStreamSocket =
        std::function<std::unique_ptr<StreamSocket>(const std::function<bool()>& aborted)>;
    // Every record line and every change of a port's phase, as JSON; called from any thread,
    // under no lock of the engine's, and must not wait long.
    using EventSink = std::function<void(const Json& event)>;

    StationEngine(StationConfig config, MakeDatagramSocket makeDatagram,
                  MakeStreamSocket makeStream, UnitRecord* record, EventSink events);
    ~StationEngine();
    StationEngine(const StationEngine&) = delete;
    StationEngine& operator=(const StationEngine&) = delete;

    // Watches and flashes until stopped (and every running session has ended) or until the
    // units asked for have finished.
    void Run();
    // Each operator's action is an "action" line in the record; `by` says who asked ("terminal",
    // "window", "api 198.18.0.9", "signal").
    // No new unit starts; running sessions finish. Safe from any thread.
    void Stop(const std::string& by = {});
    // Running sessions end at once, each written "interrupted". Safe from any thread.
    void Abort(const std::string& by = {});
    // Flashes a failed or earlier-passed port's unit at the next probe; false when the port has
    // neither.
    bool Retry(const std::string& port, const std::string& by = {});
    // A serial number scanned for the unit on `port`, or for the next unit plugged into it if
    // the port is empty; refused when it does not match the pattern, passed with another unit,
    // or was scanned for another port in this run.
    ActionResult Scan(const std::string& port, const std::string& serial,
                      const std::string& by = {});
    // No new unit starts until Resume; running sessions and their checks finish. The state is
    // kept across a restart. False when it could not be kept (the reason in `why`): the station
    // is paused all the same.
    bool Drain(const std::string& by, std::string& why);
    // Takes new settings between units; a port no longer named goes once its unit is done.
    void Reload(StationReload reload, const std::string& by);
    bool Resume(const std::string& by, std::string& why);

    StationSnapshot Snapshot() const;
    bool AnyFailed() const;
    // Record lines could not be written (a full disk) and wait still: lost if the station
    // ends now.
    bool RecordFailed() const {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return record_ != nullptr && record_->KeptLines() > 0;
    }
    bool Aborted() const;

private:
    struct Port;
    class PortWindow;

    void ProbeOnce();
    // With mutex_ held: a port's machine told what its probe saw; the unit to start now, if any.
    std::optional<AnsweringDevice> TakeSighting(Port& port, const Sighting& sighting,
                                                std::vector<Json>& lines);
    // With mutex_ held: the port's serial follows its unit (it binds to the unit plugged in,
    // goes with the unit that left), and a unit that needs one waits for it.
    bool HoldForSerial(Port& port);
    // With mutex_ held: why `serial` cannot go to `port`'s unit; empty when it can.
    std::string SerialRefusal(const Port& port, const std::string& serial) const;
    // What a session keeps from the settings it started with, whatever a reload does meanwhile.
    struct SessionSettings {
        const image::ImageState* image = nullptr;
        std::shared_ptr<const image::ImageState> keep;
        std::string imageName;
        std::string sha256;
        AfterUnitCommand afterUnit;
    };
    SessionSettings CurrentSettings() const;  // with mutex_ held
    void RunSession(Port& port, AnsweringDevice unit, SessionSettings settings);
    // Ports a reload no longer names, once their unit is done: out of the list, their thread
    // joined (not under mutex_: a session's end takes it).
    void RetirePorts();
    // Whether `unit` still answers a probe through `port` alone.
    bool StillThere(const Port& port, const AnsweringDevice& unit);
    // The port's session never reached its unit: the port probes again.
    void SessionLeft(Port& port, const std::string& why);
    // Runs the after-unit command for the unit whose end line is `line`, adds its outcome to the
    // line, and says whether it passed.
    bool RunCheck(Port& port, Json& line, const AfterUnitCommand& command);
    std::int32_t AcceptedBytes(const Port& port) const;
    // The port's identity and link as this cycle's list of interfaces has them.
    void ReadPorts(const std::vector<BroadcastInterface>& present, std::vector<std::string>& probing);
    std::map<std::string, Sighting> SightingsOf(const std::vector<std::string>& probing,
                                                const std::vector<AnsweringDevice>& answering) const;
    bool Finished() const;              // with mutex_ held
    void QueuePhase(const Port& port);  // with mutex_ held: sent by FlushEvents
    Json PassedEarlierLine(const Port& port);  // with mutex_ held
    // What a flashing port whose cable is out says while its session waits.
    std::string CableOutText() const;
    void FlushEvents();
    // Writes a record line, the lines kept first; an event says when writing fails and when
    // it works again.
    void WriteLine(const Json& line);
    void NoteLogin(bool refused, bool succeeded);  // with mutex_ held
    void WriteAction(const std::string& action, const std::string& by, const std::string& port,
                     bool done, const Json& more = Json::object());
    void WriteKeptLines();
    std::optional<Json> RecordChange();  // with recordMutex_ held, not mutex_

    StationConfig config_;
    MakeDatagramSocket makeDatagram_;
    MakeStreamSocket makeStream_;
    UnitRecord* record_;
    EventSink events_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Port>> ports_;
    PortMachine::Earlier earlier_;  // every unit's last session with this image, record first
    std::vector<Json> pendingEvents_;
    // This run's units by port and link-layer address: every one started, those that took the
    // image, and those whose last session failed.
    std::set<std::string> startedUnits_;
    std::set<std::string> passedUnits_;
    std::set<std::string> failedUnits_;
    std::set<std::string> passedEarlierUnits_;  // not flashed since
    std::optional<std::regex> serialPattern_;
    std::map<std::string, PassedSerial> passedSerials_;  // the record's and this run's
    std::map<std::string, std::string> scannedSerials_;  // this run's, to their ports
    int attempts_ = 0;
    int failedChecks_ = 0;
    std::map<std::pair<std::string, std::string>, long> endedByPortAndOutcome_;
    long refusals_ = 0;
    int loginRefusalsInARow_ = 0;
    std::vector<std::string> warnings_;
    int running_ = 0;
    std::string recordProblem_;  // as the snapshot says it
    int recordLinesKept_ = 0;
    bool stopping_ = false;
    bool aborted_ = false;
    bool draining_ = false;
    std::shared_ptr<const image::ImageState> reloadedImage_;
    std::string reloadedAt_;
    std::string configChangedSince_;
    void WatchConfigFile();
    std::chrono::steady_clock::time_point startedAt_;
    mutable std::mutex recordMutex_;
    bool recordFailing_ = false;
};

// The engine's sockets on this system: the real ones, a session's closed as soon as `aborted`
// says so.
std::unique_ptr<DatagramSocket> SystemProbeSocket();
std::unique_ptr<StreamSocket> SystemSessionSocket(const std::function<bool()>& aborted);

}  // namespace zubrel::station
