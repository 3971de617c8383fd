// The station's loop: a probe through every port that is not flashing, each port's machine told
// what its probe saw, a thread per session, and the record written as units start and end.
#include "station/StationEngine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "devicelink/Discovery.h"
#include "devicelink/FlashSession.h"
#include "devicelink/StatusTexts.h"
#include "image/Sha256.h"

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

constexpr double kRateAfterSeconds = 60;

// A unit of this run: its port and link-layer address. Ports are separate networks, so one
// address behind two ports is two units.
std::string UnitKey(const std::string& port, const std::string& mac) { return port + " " + mac; }
// Login refusals in a row, with no unit passed between, before the password setting is doubted.
constexpr int kLoginRefusalsToWarn = 3;
constexpr char kRecordHoldsUnits[] = "record not writable: units wait";

// "10:31" of "2027-01-05T10:31:07.120Z" on the day it is, else "2027-01-04 10:31".
std::string PassedWhen(const std::string& utc) {
    // Sixteen characters reach to the minutes, the last part used below. A time the record does
    // not know is empty and ends here. The day is compared in UTC, as both texts are.
    if (utc.size() < 16) return "an unknown time";
    const bool today = utc.compare(0, 10, UtcTimestamp(), 0, 10) == 0;
    return (today ? std::string() : utc.substr(0, 10) + " ") + utc.substr(11, 5);
}

}  // namespace

// One port of the station and its current unit. ports_ holds each by unique_ptr, so a Port keeps
// its address when a reload appends another: the session thread and its PortWindow hold references
// to it. `session` is started and joined on the thread in Run, and joined by the destructor if
// still joinable.
struct StationEngine::Port {
    explicit Port(BroadcastInterface port) : through(std::move(port)), machine(through.name) {}

    // Must stay declared before `machine`: the constructor moves its argument into `through` and
    // then names the machine from `through.name`, and members are initialised in declared order.
    BroadcastInterface through;
    PortMachine machine;
    std::thread session;
    std::string status;  // the session's last text
    std::int32_t acceptedBytes = 0;
    // -1 while no block address has been noted; Snapshot also gives -1 whenever the port is not
    // flashing.
    int blockAddress = -1;
    double lastUnitSeconds = -1;
    bool link = true;
    // Set by TakeSighting and read by SessionLeft, which takes the unit out of startedUnits_ only
    // when this session had put it there.
    bool firstSessionOfUnit = false;  // this run had not started the unit before
    std::string serial;
    std::string serialMac;  // the unit the serial is bound to; empty: the next unit plugged in
    std::string serialProblem;

    // The serial of the unit with `mac`, or one waiting for the next unit; empty: none.
    std::string SerialOf(const std::string& mac) const {
        return serialMac.empty() || serialMac == mac ? serial : std::string();
    }
    // Set when a session starts, from that session's own image, so progress keeps the right total
    // when a reload changes the station's image meanwhile. Snapshot uses the station's image while
    // this is 0.
    std::int32_t payloadBytes = 0;  // of the image its session sends
    // Set by Reload. ReadPorts stops probing such a port, and RetirePorts removes it once no
    // session or check runs on it.
    bool retiring = false;          // a reload no longer names it
};

// The session's socket, which lets nothing through until the connection is known to reach the
// unit the probe found: the link-layer address its own frames come from. A unit swapped in
// during the login pause (at the same address) is closed on before the password goes out.
class ProvingSocket final : public StreamSocket {
public:
    ProvingSocket(StreamSocket& socket, std::string mac, std::function<void()> proven)
        : socket_(socket), mac_(std::move(mac)), onProven_(std::move(proven)) {}

    bool Create() override { return socket_.Create(); }
    bool BindToInterface(const BroadcastInterface& through) override {
        return socket_.BindToInterface(through);
    }
    void SetSilenceLimit(std::chrono::milliseconds limit) override {
        socket_.SetSilenceLimit(limit);
    }
    bool LastFailureWasSilence() const override { return socket_.LastFailureWasSilence(); }
    bool Connect(const std::string& address, std::uint16_t port) override {
        if (!socket_.Connect(address, port)) return false;
        // Asked only after the connection stands, as it is the connection's own peer that counts.
        // An empty answer means the address cannot be read; that is refused too, but remembered
        // apart, so that RunSession can tell it from another unit.
        reached_ = socket_.PeerLinkAddress();
        if (reached_ != mac_) {
            unknownPeer_ = reached_.empty();
            socket_.Close();
            return false;
        }
        proven_ = true;
        // Runs inside Connect, ahead of the first Send: this is where RunSession writes the
        // unit-start line. The callback takes the record's lock and may take mutex_, so the
        // session must not hold either here.
        onProven_();
        return true;
    }
    int Send(const std::uint8_t* data, std::size_t size) override {
        return proven_ ? socket_.Send(data, size) : -1;
    }
    int Receive(std::uint8_t* buffer, std::size_t limit) override {
        return proven_ ? socket_.Receive(buffer, limit) : -1;
    }
    void Close() override { socket_.Close(); }
    bool IsOpen() const override { return socket_.IsOpen(); }

    bool Proven() const { return proven_; }
    // True when a connection was made, whoever answered it. After a refused connection it is
    // false, and RunSession then probes again to learn whether the unit is still there.
    bool Connected() const { return proven_ || !reached_.empty() || unknownPeer_; }
    // The link-layer address the connection reached, where it was not the unit's.
    const std::string& Reached() const { return reached_; }

private:
    StreamSocket& socket_;
    std::string mac_;
    std::function<void()> onProven_;
    std::string reached_;
    bool proven_ = false;
    bool unknownPeer_ = false;
};

// A session's stand-in for the main window: its texts and progress land on its port.
class StationEngine::PortWindow final : public MainWindowOps {
public:
    PortWindow(StationEngine& engine, Port& port) : engine_(engine), port_(port) {}

    void SetFieldText(WindowField field, const std::string& text) override {
        // Only the status text has a place on the port. These calls come on the session's thread
        // and lock mutex_ themselves, so RunFlashSession must run without it. They queue no event:
        // a view sees the progress through Snapshot.
        if (field != WindowField::Status) return;
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        port_.status = text;
    }
    void SetProgressRange(std::int32_t, std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void PumpPendingMessages() override {}
    void NoteAcceptedBytes(std::int32_t bytes) override {
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        port_.acceptedBytes = bytes;
    }
    void NoteBlockAddress(std::int32_t address) override {
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        port_.blockAddress = address;
    }

private:
    StationEngine& engine_;
    Port& port_;
};

// The initialisers read config_ because `config` has been moved from by then, so the class must
// declare config_ ahead of them. `record` may be null and `events` empty: WriteLine then skips
// that part. `record` is used through a bare pointer and must outlive the engine.
StationEngine::StationEngine(StationConfig config, MakeDatagramSocket makeDatagram,
                             MakeStreamSocket makeStream, UnitRecord* record, EventSink events)
    : config_(std::move(config)),
      makeDatagram_(std::move(makeDatagram)),
      makeStream_(std::move(makeStream)),
      record_(record),
      events_(std::move(events)),
      earlier_(config_.earlier),
      draining_(config_.drained),
      startedAt_(Clock::now()) {
    for (const BroadcastInterface& port : config_.ports) {
        ports_.push_back(std::make_unique<Port>(port));
    }
    // StationSetup refuses a pattern that is not a regular expression.
    if (!config_.serialPattern.empty()) serialPattern_.emplace(config_.serialPattern);
    passedSerials_ = config_.passedSerials;
}

StationEngine::~StationEngine() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Cuts short a login pause, and reaches a session's socket and its check command through
        // their Aborted callbacks. The joins below run without mutex_, since a session needs it to
        // finish.
        aborted_ = true;
        changed_.notify_all();
    }
    for (auto& port : ports_) {
        if (port->session.joinable()) port->session.join();
    }
}

void StationEngine::Run() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set again here so that the hourly rate counts from the run, not from the setup before
        // it.
        startedAt_ = Clock::now();
    }
    for (;;) {
        // The wait is measured from the start of the cycle: with probeEvery at 5 s, a cycle that
        // took 2 s waits 3 s more, and one that took 6 s does not wait.
        const Clock::time_point cycle = Clock::now();
        // Before the probe, so that a record that can be written again lets units start in this
        // same cycle: TakeSighting holds them back while lines are kept and the record is
        // required.
        WriteKeptLines();
        WatchConfigFile();
        ProbeOnce();
        std::unique_lock<std::mutex> lock(mutex_);
        // A notify only has Finished tested again. A retry or a scan therefore does not bring the
        // next probe forward; the last session's end, or a stop with no session running, ends the
        // wait at once.
        changed_.wait_until(lock, cycle + config_.probeEvery, [&] { return Finished(); });
        if (Finished()) break;
    }
    // A session lowers running_ before it writes its end line, so Finished can be true with that
    // line still unwritten. The joins wait for it, and only then are the kept lines tried a last
    // time and the last events sent.
    for (auto& port : ports_) {
        if (port->session.joinable()) port->session.join();
    }
    WriteKeptLines();
    FlushEvents();
}

bool StationEngine::Finished() const {
    // Counts different units, not sessions: a failed unit that passes on a retry moves from one
    // set to the other and the sum stays. With units = 3, two passed and one failed are enough,
    // once no session runs. 0 sets no limit.
    const bool enough = config_.units > 0 && passedUnits_.size() + failedUnits_.size() >=
                                                 static_cast<std::size_t>(config_.units);
    return (stopping_ || enough) && running_ == 0;
}

// Lets running sessions go on to their end and starts no more. Only the first call writes an
// action line, and none without a `by`. A stop after an abort writes none either, since Abort sets
// stopping_ as well. The line is written after mutex_ is released, because RecordChange locks it.
void StationEngine::Stop(const std::string& by) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = !stopping_;
        stopping_ = true;
        changed_.notify_all();
    }
    if (first && !by.empty()) WriteAction("stop", by, {}, true);
}

// Unlike Stop, this also ends the sessions under way, which see aborted_ in their login pause and
// through the callbacks given to the stream socket and the check command. It tests aborted_ and
// not stopping_, so an abort that follows a stop still gets its own action line.
void StationEngine::Abort(const std::string& by) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = !aborted_;
        stopping_ = true;
        aborted_ = true;
        changed_.notify_all();
    }
    if (first && !by.empty()) WriteAction("abort", by, {}, true);
}

bool StationEngine::Aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

// Pauses the starting of units; sessions under way finish. The pause holds in this run even when
// the file cannot be written: false then means only that a restart would forget it. The file is
// written on each call, so a second Drain can make good a write that failed, while the action line
// comes once.
bool StationEngine::Drain(const std::string& by, std::string& why) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = !draining_;
        draining_ = true;
    }
    bool kept = true;
    if (!config_.drainFile.empty()) {
        std::ofstream file(std::filesystem::u8path(config_.drainFile), std::ios::trunc);
        file << "paused by " << by << " at " << UtcTimestamp() << "\n";
        // Flushed before the result is read, as a full disk may show only when the buffered text
        // goes out.
        kept = static_cast<bool>(file.flush());
        if (!kept) why = "cannot write " + config_.drainFile + ": a restart would not stay paused";
    }
    if (first) WriteAction("drain", by, {}, true);
    return kept;
}

bool StationEngine::Resume(const std::string& by, std::string& why) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = draining_;
        draining_ = false;
        changed_.notify_all();
    }
    std::error_code error;
    if (!config_.drainFile.empty()) {
        // Removing a file that is not there is no error, so Resume succeeds on a station whose
        // pause never reached the disk.
        std::filesystem::remove(std::filesystem::u8path(config_.drainFile), error);
    }
    if (error) why = "cannot remove " + config_.drainFile + ": a restart would be paused again";
    if (first) WriteAction("resume", by, {}, true);
    return !error;
}

// Swaps the settings under one lock, so a unit is chosen with either the old ones or the new ones,
// never a mix. Sessions under way keep the SessionSettings they started with. Name and hash are
// copied, not moved, because the action line below reads them from `reload` again.
void StationEngine::Reload(StationReload reload, const std::string& by) {
    std::vector<std::string> added;
    std::vector<std::string> retired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reloadedImage_ = reload.image;
        config_.image = reloadedImage_.get();
        config_.imageName = reload.imageName;
        config_.sha256 = reload.sha256;
        config_.afterUnit = reload.afterUnit;
        config_.imagePath = reload.imagePath;
        config_.configSha256 = reload.configSha256;
        configChangedSince_.clear();
        reloadedAt_ = UtcTimestamp();
        earlier_ = std::move(reload.earlier);
        for (const BroadcastInterface& wanted : reload.ports) {
            const bool known = std::any_of(ports_.begin(), ports_.end(), [&](const auto& port) {
                // A port still retiring does not count as known: when its name comes back, a new
                // Port is made for it and the old one goes on retiring.
                return port->through.name == wanted.name && !port->retiring;
            });
            if (known) continue;
            // The new port is probed from the next cycle on. A probe already out does not name it,
            // so ProbeOnce finds no sighting for it and passes it over.
            ports_.push_back(std::make_unique<Port>(wanted));
            added.push_back(wanted.name);
            QueuePhase(*ports_.back());
        }
        for (auto& port : ports_) {
            const bool named = std::any_of(
                reload.ports.begin(), reload.ports.end(),
                [&](const BroadcastInterface& wanted) { return wanted.name == port->through.name; });
            if (named || port->retiring) continue;
            // Only marked here: a session thread may still hold a reference to this Port, so the
            // removal is left to RetirePorts.
            port->retiring = true;
            retired.push_back(port->through.name);
        }
        config_.ports = reload.ports;
        changed_.notify_all();
    }
    Json line = {{"event", "action"}, {"time", UtcTimestamp()},   {"action", "reload"},
                 {"by", by},          {"image", reload.imageName}, {"sha256", reload.sha256},
                 {"ports_added", added}, {"ports_retired", retired}, {"done", true}};
    WriteLine(line);
    FlushEvents();
}

void StationEngine::WatchConfigFile() {
    std::string path;
    std::string running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = config_.configPath;
        running = config_.configSha256;
    }
    if (path.empty()) return;
    // The file is read and hashed without mutex_, so that views and sessions do not wait on the
    // disk. The hash is then compared with the config_ of that moment, which a reload may have
    // replaced.
    const std::string onDisk = image::FileSha256Hex(path).value_or("");
    std::lock_guard<std::mutex> lock(mutex_);
    if (onDisk == config_.configSha256) {
        configChangedSince_.clear();
    } else if (configChangedSince_.empty()) {
        configChangedSince_ = UtcTimestamp();
    }
}

// Called only from ProbeOnce, on the thread in Run. Ports leave ports_ nowhere else while the
// station runs, which keeps the Port pointers that ProbeOnce collects valid until their threads
// are started.
void StationEngine::RetirePorts() {
    std::vector<std::unique_ptr<Port>> leaving;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto port = ports_.begin(); port != ports_.end();) {
            const PortPhase phase = (*port)->machine.Phase();
            if (!(*port)->retiring || phase == PortPhase::Flashing ||
                phase == PortPhase::Checking) {
                ++port;
                continue;
            }
            leaving.push_back(std::move(*port));
            port = ports_.erase(port);
        }
    }
    // The session may have set its phase and still be writing its line or sending events, for
    // which it takes mutex_: joining under that lock could wait for ever. The Port is destroyed
    // only after the join, when `leaving` goes.
    for (auto& port : leaving) {
        if (port->session.joinable()) port->session.join();
    }
}

bool StationEngine::Retry(const std::string& port, const std::string& by) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& candidate : ports_) {
            // The order of the two tests counts: machine.Retry() changes the machine, so it may be
            // called only on the port with the right name. A retry refused by the machine leaves
            // `done` false, and the action line records that as well.
            if (candidate->machine.Port() != port || !candidate->machine.Retry()) continue;
            QueuePhase(*candidate);
            changed_.notify_all();
            done = true;
            break;
        }
    }
    if (!by.empty()) WriteAction("retry", by, port, done);
    FlushEvents();
    return done;
}

ActionResult StationEngine::Scan(const std::string& port, const std::string& serial,
                                 const std::string& by) {
    ActionResult result;
    Json more = {{"serial", serial}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find_if(ports_.begin(), ports_.end(), [&](const auto& candidate) {
            return candidate->machine.Port() == port;
        });
        Port* target = found == ports_.end() ? nullptr : found->get();
        // The tests go from the station to the port to the serial; SerialRefusal needs a port, so
        // it comes last. A refusal is kept as the port's serialProblem where the port exists, and
        // the serial the port already had stays.
        if (config_.serial == SerialRule::Off) {
            result.text = "serial numbers are not taken at this station (serial = off)";
        } else if (target == nullptr) {
            result.text = "no port " + port + " on this station";
        } else {
            result.text = SerialRefusal(*target, serial);
        }
        result.done = result.text.empty();
        if (target != nullptr && result.done) {
            // The old serial is given up before the new one is entered, so it can be scanned for
            // another port. The order also lets the same serial be scanned twice on one port:
            // erased afterwards, its fresh entry would be lost.
            if (!target->serial.empty()) scannedSerials_.erase(target->serial);
            target->serial = serial;
            // Empty when no unit is on the port yet; HoldForSerial then binds the serial to the
            // next one.
            target->serialMac = target->machine.Mac();
            target->serialProblem.clear();
            scannedSerials_[serial] = port;
            if (!target->serialMac.empty()) more["mac"] = target->serialMac;
        } else if (target != nullptr) {
            target->serialProblem = result.text;
        }
        if (target != nullptr) {
            QueuePhase(*target);
            changed_.notify_all();
        }
    }
    if (!result.done) more["text"] = result.text;
    if (!by.empty()) WriteAction("serial", by, port, result.done, more);
    FlushEvents();
    return result;
}

// The reason a serial cannot be taken for this port, empty when it can; mutex_ must be held.
std::string StationEngine::SerialRefusal(const Port& port, const std::string& serial) const {
    if (serial.empty()) return "an empty serial";
    // regex_match needs the whole serial to fit: with the pattern SN[0-9]{4}, "SN0042" is taken
    // and "SN00421" is refused.
    if (serialPattern_ && !std::regex_match(serial, *serialPattern_)) {
        return serial + " does not match the serial pattern " + config_.serialPattern;
    }
    // On an empty port the unit is not known yet: a serial that passed is its own unit's only.
    const auto passed = passedSerials_.find(serial);
    // A serial that passed is still taken for the unit it passed on, so that unit can be flashed
    // again under it.
    if (passed != passedSerials_.end() && passed->second.mac != port.machine.Mac()) {
        return serial + " passed at " + PassedWhen(passed->second.ended) + " on " +
               passed->second.port + " as " + passed->second.mac;
    }
    const auto scanned = scannedSerials_.find(serial);
    if (scanned != scannedSerials_.end() && scanned->second != port.machine.Port()) {
        return serial + " was scanned for " + scanned->second +
               " in this run: one serial, one unit";
    }
    return {};
}

// Keeps the port's serial in step with the unit on it, and tells whether the unit must wait for
// one; mutex_ must be held. A serial scanned on an empty port has no serialMac and stays through
// empty probes; the first unit with an address takes it. Once that unit gives way to another or to
// none, the serial is dropped, so the next unit cannot inherit it.
bool StationEngine::HoldForSerial(Port& port) {
    const std::string& mac = port.machine.Mac();
    if (!port.serial.empty() && port.serialMac.empty() && !mac.empty()) {
        port.serialMac = mac;  // the next unit plugged in
    } else if (!port.serialMac.empty() && mac != port.serialMac) {
        port.serial.clear();  // it went with its unit
        port.serialMac.clear();
    }
    return config_.serial == SerialRule::Required && port.serial.empty();
}

void StationEngine::WriteAction(const std::string& action, const std::string& by,
                                const std::string& port, bool done, const Json& more) {
    Json line = {{"event", "action"}, {"time", UtcTimestamp()}, {"action", action}, {"by", by}};
    if (!port.empty()) line["interface"] = port;
    // The extra fields go in before `done`, which is therefore the caller's value even if `more`
    // held that key. WriteLine takes locks of its own, so this is called without mutex_.
    for (const auto& [key, value] : more.items()) line[key] = value;
    line["done"] = done;
    WriteLine(line);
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
        // While a session flashes, the text is the session's own status; otherwise it is the
        // machine's. A lost link overrides the status, which would stand still as long as the
        // session waits for the cable.
        view.text = view.phase == PortPhase::Flashing ? port->status : port->machine.Text();
        view.link = port->link;
        if (view.phase == PortPhase::Flashing && !port->link) view.text = CableOutText();
        view.acceptedBytes = port->acceptedBytes;
        view.payloadBytes =
            port->payloadBytes > 0 ? port->payloadBytes : config_.image->PayloadLength();
        view.blockAddress = view.phase == PortPhase::Flashing ? port->blockAddress : -1;
        view.lastUnitSeconds = port->lastUnitSeconds;
        view.serial = port->SerialOf(view.mac);
        view.serialProblem = port->serialProblem;
        snapshot.ports.push_back(std::move(view));
    }
    snapshot.passed = static_cast<int>(passedUnits_.size());
    snapshot.failed = static_cast<int>(failedUnits_.size());
    snapshot.attempts = attempts_;
    snapshot.passedEarlier = static_cast<int>(passedEarlierUnits_.size());
    snapshot.failedChecks = failedChecks_;
    snapshot.endedByPortAndOutcome = endedByPortAndOutcome_;
    snapshot.refusals = refusals_;
    snapshot.secondsRunning = std::chrono::duration<double>(Clock::now() - startedAt_).count();
    // A rate over the first seconds says nothing (one unit in 3 s is 1200 an hour).
    if (snapshot.secondsRunning >= kRateAfterSeconds) {
        // Units that passed or failed, each counted once however often it was tried: 27 passed and
        // 3 failed in 1800 s give 30 * 3600 / 1800 = 60 an hour.
        snapshot.unitsPerHour =
            (snapshot.passed + snapshot.failed) * 3600.0 / snapshot.secondsRunning;
    }
    snapshot.stopping = stopping_;
    snapshot.serial = config_.serial;
    snapshot.imageName = config_.imageName;
    snapshot.imagePath = config_.imagePath;
    snapshot.imageSha256 = config_.sha256;
    snapshot.configSha256 = config_.configSha256;
    snapshot.reloadedAt = reloadedAt_;
    snapshot.configChangedSince = configChangedSince_;
    // Draining while sessions are still at work, drained once none is. Only ports that wait or
    // identify get the paused text below; a port that flashes, failed or passed keeps its own.
    if (draining_) snapshot.pause = running_ > 0 ? "draining" : "drained";
    for (PortSnapshot& view : snapshot.ports) {
        const bool idle = view.phase == PortPhase::Waiting || view.phase == PortPhase::Identifying;
        if (draining_ && idle) view.text = running_ > 0 ? "paused: finishing" : "paused";
    }
    snapshot.warnings = warnings_;
    snapshot.recordProblem = recordProblem_;
    snapshot.recordLinesKept = recordLinesKept_;
    return snapshot;
}

// Builds the event of a port's present state and puts it in pendingEvents_; mutex_ must be held.
// It is not sent from here because a listener may ask for a Snapshot, which locks mutex_ again.
// Whoever queues calls FlushEvents after unlocking.
void StationEngine::QueuePhase(const Port& port) {
    Json event = {{"event", "port"},
                  {"time", UtcTimestamp()},
                  {"interface", port.machine.Port()},
                  {"state", PhaseName(port.machine.Phase())},
                  {"link", port.link}};
    if (!port.machine.Mac().empty()) event["mac"] = port.machine.Mac();
    const std::string text = port.machine.Phase() == PortPhase::Flashing && !port.link
                                 ? CableOutText()
                                 : port.machine.Text();
    if (!text.empty()) event["text"] = text;
    const std::string serial = port.SerialOf(port.machine.Mac());
    if (!serial.empty()) event["serial"] = serial;
    if (!port.serialProblem.empty()) event["serial_problem"] = port.serialProblem;
    pendingEvents_.push_back(std::move(event));
}

void StationEngine::FlushEvents() {
    std::vector<Json> events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out in one step: when two threads flush together, each event goes out once, with
        // one of them. Without a sink the events are dropped here, so the queue does not grow.
        events.swap(pendingEvents_);
    }
    if (!events_) return;
    for (const Json& event : events) events_(event);
}

std::string StationEngine::CableOutText() const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(config_.settings.sessionSilenceLimit);
    return "cable out: the session waits up to " + std::to_string(seconds.count()) + " s for it";
}

// With mutex_ held: each port's identity afresh (an adapter pulled and plugged back, a driver
// reset or a new address gives the same name another index), whether it is there and has a
// link, and the ports a probe may go out through.
void StationEngine::ReadPorts(const std::vector<BroadcastInterface>& present,
                              std::vector<std::string>& probing) {
    for (const auto& port : ports_) {
        // The state before is kept so that an event is queued only when the phase, the text or the
        // link differs afterwards, not at each probe.
        const PortPhase before = port->machine.Phase();
        const std::string textBefore = port->machine.Text();
        const bool linkBefore = port->link;
        const auto found =
            std::find_if(present.begin(), present.end(), [&](const BroadcastInterface& candidate) {
                return candidate.name == port->through.name;
            });
        if (found == present.end()) {
            port->link = false;
            port->machine.Gone(
                "the port is not there (its adapter pulled?) or has no IPv4 address: back when "
                "it is");
        } else {
            // Taken afresh each cycle, since the next session binds to this interface and its
            // index may have changed.
            port->through = *found;
            port->link = found->linkUp;
            port->machine.Back();
            if (!found->linkUp) port->machine.NoLink();
        }
        if (port->machine.Phase() != before || port->machine.Text() != textBefore ||
            port->link != linkBefore) {
            QueuePhase(*port);
        }
        // A port without a link has no one to answer, and a retiring one is to take no further
        // unit.
        if (port->link && port->machine.Probing() && !port->retiring) {
            probing.push_back(port->machine.Port());
        }
    }
}

// A station's ports are separate networks by the operator's word: a unit is the answers to one
// port's probe, whatever other port saw the same link-layer address. Only an answer that came
// in through another port shows that two ports share a network.
std::map<std::string, Sighting> StationEngine::SightingsOf(
    const std::vector<std::string>& probing, const std::vector<AnsweringDevice>& answering) const {
    std::map<std::string, Sighting> seen;
    // Gives each probed port an entry even when nothing answered, so that its machine is told of
    // the silence. Ports not probed have no entry, and ProbeOnce leaves their machines alone.
    for (const std::string& name : probing) seen[name];
    for (const AnsweringDevice& unit : answering) {
        std::vector<std::string> through{unit.interfaceName};
        through.insert(through.end(), unit.alsoThrough.begin(), unit.alsoThrough.end());
        // With eth1 and eth2 probed, a unit on eth1 that was also seen through eth2 becomes one
        // unit on each, named after that port. If its answers came in through eth2 instead, both
        // eth1, where the unit is, and eth2 are marked as sharing a network.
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
    return seen;
}

// One probe through every port that is not flashing, all at once, each from a socket of its
// own; what each port's probe saw goes to its machine.
void StationEngine::ProbeOnce() {
    RetirePorts();
    const std::unique_ptr<DatagramSocket> socket = makeDatagram_();
    const std::vector<BroadcastInterface> present = socket->BroadcastInterfaces();
    std::vector<std::string> probing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested before the sockets are used; TakeSighting tests it again, as a stop may come
        // while the probe is out.
        if (stopping_) return;
        ReadPorts(present, probing);
    }
    FlushEvents();
    if (probing.empty()) return;
    DeviceLinkSettings settings = config_.settings;
    settings.probeInterface.clear();
    settings.probeInterfaces = probing;
    QuietWindow quiet;
    std::vector<AnsweringDevice> answering;
    // The probe takes its time waiting for answers, so mutex_ is not held; stops, scans and
    // reloads go through meanwhile.
    DetectDevices(*socket, quiet, settings, &answering);
    std::map<std::string, Sighting> seen;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // a reload may add ports meanwhile
        seen = SightingsOf(probing, answering);
    }

    struct Start {
        Port* port;
        AnsweringDevice unit;
        SessionSettings settings;  // as they are when the unit is chosen
    };
    // The units are chosen under the lock but started after it: joining a port's last session
    // under mutex_ could wait for ever on a thread that needs mutex_ to finish.
    std::vector<Start> toStart;
    std::vector<Json> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& port : ports_) {
            const auto sighting = seen.find(port->machine.Port());
            if (sighting == seen.end()) continue;
            if (std::optional<AnsweringDevice> unit =
                    TakeSighting(*port, sighting->second, lines)) {
                toStart.push_back({port.get(), std::move(*unit), CurrentSettings()});
            }
        }
    }
    for (const Json& line : lines) WriteLine(line);
    FlushEvents();
    // The port's last session has ended (its machine took a new unit): joining waits only for
    // that thread to return.
    for (Start& start : toStart) {
        Port& port = *start.port;
        // Required as well as harmless: assigning to a std::thread that is still joinable
        // terminates the program.
        if (port.session.joinable()) port.session.join();
        port.session = std::thread(&StationEngine::RunSession, this, std::ref(port),
                                   std::move(start.unit), std::move(start.settings));
    }
}

// Tells the port's machine what the probe saw, and does the counting when a unit is to start;
// mutex_ must be held. The lines to record go to `lines`, as WriteLine cannot be called under that
// lock. What is counted here, SessionLeft takes back if the session never reaches the unit.
std::optional<AnsweringDevice> StationEngine::TakeSighting(Port& port, const Sighting& sighting,
                                                           std::vector<Json>& lines) {
    const PortPhase before = port.machine.Phase();
    const std::string macBefore = port.machine.Mac();
    const std::string textBefore = port.machine.Text();
    const std::string serialBefore = port.SerialOf(macBefore);
    // A unit of this run flashed again (a retry) is no further unit.
    const bool again =
        sighting.units.size() == 1 &&
        startedUnits_.count(UnitKey(port.machine.Port(), sighting.units.front().mac)) != 0;
    // A line that must trace every unit starts none it could not write.
    const bool recordHolds = config_.recordRequired && recordLinesKept_ > 0;
    port.machine.SetWaitingText(recordHolds ? kRecordHoldsUnits : "");
    // The limit is on units started, so that several ports together do not go beyond it. With
    // units = 3 and three started, a fourth may not start, but a failed one of the three may be
    // flashed again.
    const bool mayStart = !stopping_ && !draining_ && !recordHolds &&
                          (config_.units == 0 || again ||
                           startedUnits_.size() < static_cast<std::size_t>(config_.units));
    std::optional<AnsweringDevice> unit = port.machine.Saw(sighting, earlier_, mayStart);
    // The problem was about the unit that was here before.
    if (port.machine.Mac() != macBefore) port.serialProblem.clear();
    // HoldForSerial must be called at each sighting, also when no unit is to start, because it
    // binds and drops the serial. Hence it stands first in the condition.
    if (HoldForSerial(port) && unit) {
        port.machine.AwaitSerial();
        unit.reset();
    }
    const bool changed = port.machine.Phase() != before || port.machine.Mac() != macBefore ||
                         port.machine.Text() != textBefore ||
                         port.SerialOf(port.machine.Mac()) != serialBefore;
    if (changed) QueuePhase(port);
    // Refusals and passed-earlier lines follow a change, so a unit left plugged in is not counted
    // or written again at each probe.
    if (changed && port.machine.Phase() == PortPhase::Refused) ++refusals_;
    if (changed && port.machine.Phase() == PortPhase::PassedEarlier) {
        lines.push_back(PassedEarlierLine(port));
    }
    if (!unit) return std::nullopt;
    // insert gives true only when the unit was not in the set before: a retry gives false, and
    // leaving then keeps the unit counted.
    port.firstSessionOfUnit = startedUnits_.insert(UnitKey(port.machine.Port(), unit->mac)).second;
    ++attempts_;
    // Raised under the lock, before the thread exists; otherwise Finished could see no session
    // running and end the run between the choice and the start.
    ++running_;
    // Cleared so that no view shows the last unit's progress under the new one.
    port.status.clear();
    port.acceptedBytes = 0;
    port.blockAddress = -1;
    return unit;
}

// With mutex_ held: the record's line for a unit that took this image before and is not
// flashed again, and its count.
Json StationEngine::PassedEarlierLine(const Port& port) {
    const AnsweringDevice& unit = port.machine.Unit();
    passedEarlierUnits_.insert(UnitKey(port.machine.Port(), unit.mac));
    const PriorSession& before = earlier_[unit.mac];
    return {{"event", "passed-earlier"}, {"time", UtcTimestamp()},
            {"interface", port.machine.Port()}, {"mac", unit.mac},
            {"address", unit.address},     {"image", config_.imageName},
            {"sha256", config_.sha256},    {"passed_on", before.port},
            {"passed_at", before.ended.empty() ? Json() : Json(before.ended)}};
}

// Asked when a session got no connection: a unit that still answers refused it and has failed, one
// that does not has been unplugged. It sends a probe of its own through this one port and waits
// for the answers, so it is called without mutex_.
bool StationEngine::StillThere(const Port& port, const AnsweringDevice& unit) {
    const std::unique_ptr<DatagramSocket> socket = makeDatagram_();
    DeviceLinkSettings settings = config_.settings;
    settings.probeInterface.clear();
    settings.probeInterfaces = {port.through.name};
    QuietWindow quiet;
    std::vector<AnsweringDevice> answering;
    DetectDevices(*socket, quiet, settings, &answering);
    return std::any_of(answering.begin(), answering.end(), [&](const AnsweringDevice& found) {
        return found.mac == unit.mac && found.devices == 1;
    });
}

// Ends a session in which nothing was sent, as if the unit had not been started: its attempt is
// taken back, and its place among the units if this session had taken it. It therefore counts
// neither as passed nor as failed. Locks mutex_ itself, so the caller must have released it.
void StationEngine::SessionLeft(Port& port, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (port.firstSessionOfUnit) {
            // The key is read from the machine before Left is called on it below.
            startedUnits_.erase(UnitKey(port.machine.Port(), port.machine.Mac()));
        }
        --attempts_;
        port.machine.Left(why);
        --running_;
        QueuePhase(port);
        changed_.notify_all();
    }
    FlushEvents();
}

// Called with mutex_ held. The copy of reloadedImage_ goes along with the bare image pointer so
// that an image replaced by a later reload lives until this session ends. Before the first reload
// it is empty, and the pointer is to the image the config came with.
StationEngine::SessionSettings StationEngine::CurrentSettings() const {
    return {config_.image, reloadedImage_, config_.imageName, config_.sha256, config_.afterUnit};
}

// The body of a session's thread: the login pause, the flash through a ProvingSocket, the check,
// then the books. Each way out lowers running_ exactly once, through SessionLeft or at the end,
// and Finished depends on that. It is started without mutex_ and holds it only for short steps,
// never while the device or the check command is at work.
void StationEngine::RunSession(Port& port, AnsweringDevice unit, SessionSettings settings) {
    const Clock::time_point began = Clock::now();
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port.payloadBytes = settings.image->PayloadLength();
        serial = port.SerialOf(unit.mac);
    }
    // `started` stays null until the unit is reached. The lambda below fills it in this same
    // object, which EndLine later gets.
    Json start = {{"event", "unit-start"},     {"interface", port.machine.Port()},
                  {"mac", unit.mac},           {"serial", serial.empty() ? Json() : Json(serial)},
                  {"address", unit.address},   {"image", settings.imageName},
                  {"sha256", settings.sha256}, {"started", nullptr}};
    // The unit is written as started once the session has reached it, before anything is sent.
    const auto started = [&] {
        start["started"] = UtcTimestamp();
        WriteLine(start);
    };

    // The device needs this long after the probe before it takes a login.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for returns the predicate's value: true only on an abort. A plain stop does not cut
        // the pause, and the unit is still flashed. The lock is released before SessionLeft, which
        // takes the same mutex.
        if (changed_.wait_for(lock, config_.settings.loginPause, [&] { return aborted_; })) {
            lock.unlock();
            SessionLeft(port, "the station was stopped before the login");
            return;
        }
    }
    const std::unique_ptr<StreamSocket> inner = makeStream_([this] { return Aborted(); });
    ProvingSocket socket(*inner, unit.mac, started);
    PortWindow window(*this, port);
    const ProgramEnd end = RunFlashSession(socket, window, *settings.image, unit.address,
                                           config_.password, config_.settings, unit.sessionThrough);
    // No connection was proven, so nothing reached a device and no unit-start line is written yet.
    // The cases go from what the socket knows to what a new probe must tell: another unit, a peer
    // that cannot be identified, a unit that left, and last a unit still there that refused.
    if (!socket.Proven()) {
        if (!socket.Reached().empty()) {
            SessionLeft(port, "another unit (" + socket.Reached() +
                                  ") answered the session at the unit's address: nothing was "
                                  "sent; it is taken as a new unit");
            return;
        }
        if (socket.Connected()) {
            SessionLeft(port,
                        "the session's link-layer address cannot be read, so the unit it reached "
                        "is not known: nothing was sent");
            return;
        }
        // Aborted is asked first, which spares an aborted station another probe.
        if (Aborted() || !StillThere(port, unit)) {
            SessionLeft(port, "the unit left before its session: nothing was sent");
            return;
        }
        // The socket did not call it, so the start line is written here; the end line then has its
        // start and its time.
        started();  // a unit that answers the probe and refuses the connection has failed
    }

    const bool succeeded = end.outcome == ProgramOutcome::Succeeded;
    std::string outcome;
    std::string text = OutcomeText(end.outcome);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Success comes first: a flash that completed stays "succeeded" even if an abort came at
        // its end.
        outcome = succeeded ? "succeeded" : aborted_ ? "interrupted" : "failed";
    }
    // A failed session has the count its PortWindow last noted; one that succeeded has the whole
    // payload by definition.
    const std::int32_t accepted = succeeded ? settings.image->PayloadLength() : AcceptedBytes(port);
    Json line = EndLine(start, outcome, text, accepted / 256, accepted);
    {
        // A serial scanned while the unit was flashing is its own too.
        std::lock_guard<std::mutex> lock(mutex_);
        // Read again because Scan may have bound a serial since the session began; it must be in
        // the line before RunCheck passes that line on.
        serial = port.SerialOf(unit.mac);
        if (!serial.empty()) line["serial"] = serial;
    }
    // A clean-up error never shows as a failed flash: the session's outcome stays as it was, the
    // check is beside it; a unit passes only when both did.
    bool passed = succeeded;
    // The check also runs after a failed flash. Its result can turn a pass into a failure but not
    // the reverse, and after a failed flash `text` stays the session's own. An interrupted session
    // gets no check.
    if (settings.afterUnit.Given() && outcome != "interrupted") {
        const bool checked = RunCheck(port, line, settings.afterUnit);
        if (succeeded && !checked) {
            passed = false;
            text = line["check_text"].get<std::string>();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port.machine.Ended(passed, text);
        port.lastUnitSeconds = std::chrono::duration<double>(Clock::now() - began).count();
        NoteLogin(end.outcome == ProgramOutcome::LoginError, succeeded);
        const std::string key = UnitKey(port.machine.Port(), unit.mac);
        passedEarlierUnits_.erase(key);
        if (passed) {
            passedUnits_.insert(key);
            failedUnits_.erase(key);
        } else if (passedUnits_.count(key) == 0) {
            failedUnits_.insert(key);
        }
        // An interrupted session says nothing about the unit, so what earlier_ holds stays for the
        // next sighting. The fields are in PriorSession's order: outcome, text, port, ended.
        if (outcome != "interrupted") {
            earlier_[unit.mac] = {passed ? "succeeded" : "failed", text, port.machine.Port(),
                                  UtcTimestamp()};
        }
        // From now on SerialRefusal keeps this serial from any other unit.
        if (passed && !serial.empty()) {
            passedSerials_[serial] = {unit.mac, port.machine.Port(), line.value("ended", "")};
        }
        // The key follows `passed`, not `outcome`: a unit that was flashed well but did not pass
        // its check is counted under "failed".
        ++endedByPortAndOutcome_[{port.machine.Port(), outcome == "interrupted" ? outcome
                                                       : passed           ? "passed"
                                                                          : "failed"}];
        // Lowered in the same locked step as the sets above, so Finished cannot see the session
        // gone without its result. The line is written after the lock, and Run joins this thread
        // to wait for it.
        --running_;
        QueuePhase(port);
        changed_.notify_all();
    }
    WriteLine(line);
    FlushEvents();
}

std::int32_t StationEngine::AcceptedBytes(const Port& port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port.acceptedBytes;
}

// Runs the command on the session's thread, without mutex_, and adds its result to `line`, which
// is not in the record yet: flash and check end up in one line. The port shows the checking phase
// meanwhile, which also keeps RetirePorts from taking it away.
bool StationEngine::RunCheck(Port& port, Json& line, const AfterUnitCommand& command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port.machine.Checking();
        QueuePhase(port);
    }
    FlushEvents();
    const Environment environment = {
        {"ZUBREL32_PORT", line.value("interface", "")},
        {"ZUBREL32_MAC", line.value("mac", "")},
        {"ZUBREL32_SERIAL", line["serial"].is_string() ? line["serial"].get<std::string>() : ""},
        {"ZUBREL32_OUTCOME", line.value("outcome", "")},
        {"ZUBREL32_TEXT", line.value("text", "")},
        {"ZUBREL32_IMAGE", line.value("image", "")},
        {"ZUBREL32_IMAGE_SHA256", line.value("sha256", "")},
        {"ZUBREL32_STARTED", line.value("started", "")},
        {"ZUBREL32_ENDED", line.value("ended", "")},
    };
    const CheckEnd check =
        RunAfterUnit(command, environment,
                     line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                     config_.recordFolder, [this] { return Aborted(); });
    line["check"] = check.Passed()                               ? "passed"
                    : check.how == CheckEnd::How::TimedOut ? "timeout"
                                                                 : "failed";
    // Null unless the command ran to its own exit: after a timeout or a failed start there is no
    // status to give. A command that could not start is "failed", with the reason in check_error.
    line["check_status"] = check.how == CheckEnd::How::Exited ? Json(check.status) : Json();
    line["check_error"] = check.how == CheckEnd::How::NotStarted ? check.why : check.errorTail;
    // RunSession reads check_text as the unit's text whenever this returns false, so it must be
    // set in each such case.
    if (!check.Passed()) line["check_text"] = CheckFailureText(check, command.timeout);
    if (!check.Passed()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failedChecks_;
    }
    return check.Passed();
}

void StationEngine::NoteLogin(bool refused, bool succeeded) {
    if (succeeded) {
        loginRefusalsInARow_ = 0;
        return;
    }
    // Another kind of failure neither counts nor breaks the row: refused, silent, refused, refused
    // counts 1, 1, 2, 3 and warns at the last.
    if (!refused) return;
    // Equal, not at least: a fourth refusal in the row gives no second warning, but after a
    // success a new row can warn again.
    if (++loginRefusalsInARow_ != kLoginRefusalsToWarn) return;
    const std::string text = std::to_string(kLoginRefusalsToWarn) +
                             " units in a row refused the login (\"" + status::kLoginError +
                             "\"): the password setting (" + config_.passwordSource +
                             ") may be wrong";
    warnings_.push_back(text);
    // Queued, not sent, because RunSession calls this with mutex_ held; its FlushEvents sends it.
    pendingEvents_.push_back({{"event", "warning"}, {"time", UtcTimestamp()}, {"text", text}});
}

void StationEngine::WriteLine(const Json& line) {
    std::optional<Json> change;
    {
        // The locks are taken in one order, recordMutex_ and then mutex_ inside RecordChange.
        // Calling this with mutex_ held would lock up. The disk is waited for under recordMutex_
        // alone.
        std::lock_guard<std::mutex> lock(recordMutex_);
        if (record_ != nullptr) {
            record_->Append(line);
            change = RecordChange();
        }
    }
    if (!events_) return;
    // After the lock, so that a listener does not hold up other lines; the line goes out before
    // the news of what it did to the record.
    events_(line);
    if (change) events_(*change);
}

void StationEngine::WriteKeptLines() {
    std::optional<Json> change;
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        // The usual case, as Run calls this each cycle: nothing is kept, and the record is not
        // touched.
        if (record_ == nullptr || record_->KeptLines() == 0) return;
        record_->WriteKept();
        change = RecordChange();
    }
    if (events_ && change) events_(*change);
}

// Updates what Snapshot shows of the record, and gives an event only when it begins or ceases to
// fail; recordMutex_ must be held. With kept lines going 0, 1, 2, 0, the step to 1 gives
// "failing", the step to 2 nothing, and the return to 0 "writing".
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
