// The station's soak with a ledger, and plug to session start: units that come and go behind a
// cabled station (CabledStation.h) the way a line has them, each a simulator of its own whose log
// says what it received; at the end every record line is held against those logs.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "CabledStation.h"
#include "CapturedRun.h"
#include "StationBenchParts.h"
#include "Subprocess.h"
#include "support/TempDir.h"

namespace zubrel::bench {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zubrel::e2e::CapturedRun;
using zubrel::e2e::Subprocess;

// Plays a production line against the station and checks its record against what the simulated
// units logged themselves. Line owns the cabled station and runs the program while one Operator
// thread per port plugs, swaps, pulls and reboots units, each entered in the shared Units ledger.
// Soak merges the ledger by link-layer address once all threads have ended and looks for sessions
// credited, missed or repeated, while PlugToSession uses the same machinery without faults to time
// logins. The log phrases and the fate names tie the parts together, so a change to one has to be
// made wherever it is compared.
constexpr char kPrefix[] = "zubrel-stbench";
constexpr std::size_t kImageBytes = 131072;
// The same number as in the setpriv options of Line::Command: the files are handed to the user the
// second run works as.
constexpr unsigned kNobody = 65534;

// What the simulator logs, as the ledger reads it.
constexpr char kAnswered[] = "discovery: answered";
// Looked for as plain text in the simulator's log. If its wording changes, nothing fails to build;
// the waits run to their time limits and the counts fall to 0.
constexpr char kConnected[] = "connection from";
constexpr char kLoggedIn[] = "request, password and command lines as expected";
constexpr char kAnnounced[] = "bytes announced";
constexpr char kWholeImage[] = "all blocks accepted";
constexpr char kClosed[] = ": closed";

double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A simulator log line's "HH:MM:SS.mmm" (local time) as seconds since the epoch, taken as the
// moment nearest `near`.
double LogEpoch(const std::string& line, double near) {
    if (line.size() < 12 || line[2] != ':' || line[5] != ':') return -1;
    // Fixed positions: the hour at 0, the minute at 3, the seconds with their fraction at 6.
    // "14:05:09.250" gives 14, 5 and 9.25.
    const long h = std::strtol(line.c_str(), nullptr, 10);
    const long m = std::strtol(line.c_str() + 3, nullptr, 10);
    const double s = std::strtod(line.c_str() + 6, nullptr);
    const time_t whole = static_cast<time_t>(near);
    tm local{};
    ::localtime_r(&whole, &local);
    // The log line has no date, so the day is taken from `near`: its local midnight plus the time
    // of day.
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    double at = static_cast<double>(::mktime(&local)) + static_cast<double>(h * 3600 + m * 60) + s;
    // Puts right a day changed between the two. With `near` at 23:59:58 and a line at
    // 00:00:01.500, the sum lands almost 24 h too early, more than 43200 s before `near`, and gets
    // a day added. This holds for lines within 12 hours of `near`.
    if (at < near - 43200) at += 86400;
    if (at > near + 43200) at -= 86400;
    return at;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Count(const std::string& text, const std::string& what) {
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// The value at the nearest rank, without interpolation: of 21 values p = 0.95 gives lround(19.0) =
// 19, the 20th smallest. The vector is taken by value because it is sorted here.
double Share(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto at =
        static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[std::min(at, values.size() - 1)];
}

// One simulated unit over its life behind a port: every boot's log, and what happened to it.
struct Unit {
    std::string mac;
    int port = 0;
    bool neverAsks = false;
    std::vector<std::string> options;
    // Chosen in NewUnit and compared as text in Operator::Run and Soak, and printed as it stands
    // in the report, so the spelling has to agree in all of them.
    std::string fate;
    int station = 0;        // the station run it was plugged under
    double pluggedAt = -1;  // seconds since the epoch
    // One path per boot, oldest first: front() is the boot it was plugged with, back() the one
    // running now.
    std::vector<std::string> logs;

    std::string AllLogs() const {
        std::string all;
        for (const std::string& log : logs) all += ReadText(log);
        return all;
    }
    // From its plug to the first session that logged in to it; -1 without one.
    double PlugToSession() const { return PlugTo(kLoggedIn); }
    // The moments a connection reached the unit, by its own logs.
    std::vector<double> Connections() const {
        std::vector<double> at;
        for (const std::string& log : logs) {
            std::istringstream lines(ReadText(log));
            for (std::string line; std::getline(lines, line);) {
                if (line.find(kConnected) != std::string::npos) {
                    // pluggedAt supplies the date the log lines lack.
                    at.push_back(LogEpoch(line, pluggedAt));
                }
            }
        }
        return at;
    }
    // From its plug to its first answer to a probe.
    double PlugToAnswer() const { return PlugTo(kAnswered); }

private:
    double PlugTo(const char* what) const {
        if (logs.empty()) return -1;
        // Reads the first boot's log only. A login after a reboot would count the time without
        // power as part of the plug.
        std::istringstream lines(ReadText(logs.front()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(what) != std::string::npos) return LogEpoch(line, pluggedAt) - pluggedAt;
        }
        return -1;
    }
};

// How a line's units behave: the shares are of all units plugged.
struct Mix {
    bool faults = true;      // swaps at any moment, pulls, failures, reboots
    // A chance drawn for each unit when faults are on; without them it has no effect.
    double neverAsks = 0.3;  // of all units; without faults: every other port's units
    double failing = 0.15;
};

// Every unit of a run, kept for the ledger; ports add to it from their threads.
class Units {
public:
    // The unit is held by pointer, so the reference returned stays good while other ports add
    // units and the vector moves its elements.
    Unit& Add(Unit unit) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(std::make_unique<Unit>(std::move(unit)));
        return *all_.back();
    }
    // The lock covers the list, not the units in it: an operator goes on changing its own unit
    // without it. The callers here read the units after Line::Run has joined the operators.
    std::vector<const Unit*> All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<const Unit*> all;
        all.reserve(all_.size());
        for (const auto& unit : all_) all.push_back(unit.get());
        return all;
    }
    // A unit that passed, taken off its port, waits on the bench to be plugged again (by
    // mistake, on this port or another): its link-layer address.
    void PutAside(const std::string& mac) {
        std::lock_guard<std::mutex> lock(mutex_);
        asideMacs_.push_back(mac);
    }
    std::string TakeAside(std::mt19937& random) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Empty when nothing waits; the caller then goes on with a new unit.
        if (asideMacs_.empty()) return {};
        const auto at =
            std::uniform_int_distribution<std::size_t>(0, asideMacs_.size() - 1)(random);
        std::string mac = std::move(asideMacs_[at]);
        // Taken off the list as it is handed out, so two ports do not draw the same entry.
        asideMacs_.erase(asideMacs_.begin() + static_cast<std::ptrdiff_t>(at));
        return mac;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Unit>> all_;
    std::vector<std::string> asideMacs_;
};

// An operator at one port: plugs a unit, lets it be, swaps it, pulls it, reboots it.
class Operator {
public:
    Operator(CabledStation& station, int port, const std::string& folder, const Mix& mix,
             Units& units, const std::atomic<int>& stationRun, unsigned seed)
        : station_(station),
          port_(port),
          folder_(folder),
          mix_(mix),
          units_(units),
          stationRun_(stationRun),
          random_(seed),
          hostMac_(station.ToolPortMac(port)) {}

    // One round per unit: plug it in, wait for the point its fate names, then leave the swap to
    // the next round's PlugIn. The pauses and waits look at `stop` every 20 ms, so a round breaks
    // off soon after it is set, save for a plug or reboot under way.
    void Run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            // Entered in the ledger before it is plugged, so a unit whose plug failed is still
            // counted.
            Unit& unit = units_.Add(NewUnit());
            if (!PlugIn(unit)) {
                ++failedSteps_;
                if (!Pause(1, stop)) break;
                continue;
            }
            if (!mix_.faults) {
                // Whole image first, then the closing of the connection, so the unit is not pulled
                // while the session is still finishing. The result is not looked at: after 20 s
                // the unit is swapped anyway.
                Wait(unit, kWholeImage, kClosed, 20, stop);
                if (!Pause(0.3, stop)) break;
                continue;
            }
            if (unit.fate == "stays" || unit.fate == "plugged again after passing") {
                Wait(unit, kLoggedIn, kClosed, 20, stop);
                if (!Pause(Uniform(0.5, 3), stop)) break;
                // A reboot after the login puts the same unit back with a new log, which tests
                // that the station does not start it again as if it were new.
                if (Chance(0.3)) {
                    Reboot(unit);
                    if (!Pause(Uniform(3, 8), stop)) break;
                }
                const std::string log = ReadText(unit.logs.back());
                // Only the current boot's log is searched, so after a reboot the unit goes on the
                // bench only if it took an image in that boot.
                if (log.find(kWholeImage) != std::string::npos && Chance(0.3)) {
                    units_.PutAside(unit.mac);
                }
            } else if (unit.fate == "swapped in its login pause") {
                // Null as the second text: the first answer alone ends the wait. The random pause
                // of up to 2.2 s then puts the swap at varying points before or around the login.
                Wait(unit, kAnswered, nullptr, 10, stop);
                if (!Pause(Uniform(0, 2.2), stop)) break;
            } else if (unit.fate == "pulled mid-flash") {
                Wait(unit, kAnnounced, nullptr, 15, stop);
                if (!Pause(Uniform(0, 0.4), stop)) break;
                station_.Unplug(port_);
                // Remembered so that the next PlugIn does not take the link down again and does
                // not choose a swap behind a switch, which needs the link up.
                linkDown_ = true;
                if (!Pause(Uniform(0.5, 3), stop)) break;
            } else {
                // Waits for nothing in the log, so the swap may come before the first answer,
                // during the flash or after it.
                if (!Pause(Uniform(0, 6), stop)) break;
            }
        }
        simulator_.reset();
    }

    int FailedSteps() const { return failedSteps_; }

private:
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    double Uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random_);
    }
    static bool Pause(double seconds, const std::atomic<bool>& stop) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (stop.load()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return !stop.load();
    }
    // Until the unit's current log holds `first` and, after it, `then`.
    static bool Wait(const Unit& unit, const char* first, const char* then, double seconds,
                     const std::atomic<bool>& stop) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Reads the whole log again each turn; the file is still being written, and a phrase cut
        // off in one read is complete in the next.
        while (std::chrono::steady_clock::now() < until && !stop.load()) {
            const std::string log = ReadText(unit.logs.back());
            const std::size_t at = log.find(first);
            // The second text is looked for from where the first was found, so a connection that
            // closed earlier does not end the wait.
            if (at != std::string::npos &&
                (then == nullptr || log.find(then, at) != std::string::npos)) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    Unit NewUnit() {
        Unit unit;
        unit.port = port_;
        ++plugged_;
        char mac[18];
        // The port and a 24-bit count make the address, so ports cannot clash: the 258th unit on
        // port 3 gets 02:5b:03:00:01:02. A first byte of 02 marks a locally administered address,
        // and 18 characters hold the text and its final zero.
        std::snprintf(mac, sizeof mac, "02:5b:%02x:%02x:%02x:%02x", port_, (plugged_ >> 16) & 0xff,
                      (plugged_ >> 8) & 0xff, plugged_ & 0xff);
        unit.mac = mac;
        unit.options = {"--delay-ms", "1"};
        // Without faults it follows from the port, even ports asking and odd ones not, so both
        // kinds are measured side by side in one run.
        unit.neverAsks = mix_.faults ? Chance(mix_.neverAsks) : port_ % 2 == 1;
        if (unit.neverAsks) {
            // Gives the simulator the tool host's address and link-layer address for this port,
            // which it would otherwise have to ask for.
            unit.options.insert(unit.options.end(),
                                {"--never-ask", station_.HostAddress(port_) + "=" + hostMac_});
        }
        unit.fate = "stays";
        if (!mix_.faults) return unit;
        // One plug in ten tries a unit from the bench. It takes over the old address but not the
        // old options, and returns before a failure can be drawn for it.
        if (Chance(0.1)) {
            const std::string again = units_.TakeAside(random_);
            if (!again.empty()) {
                unit.mac = again;
                unit.fate = "plugged again after passing";
                return unit;
            }
        }
        if (Chance(mix_.failing)) {
            // The block to fail at is drawn from 0 to 30, and even chances decide between refusing
            // it and resetting there.
            const std::string block =
                std::to_string(std::uniform_int_distribution<int>(0, 30)(random_));
            if (Chance(0.5)) {
                unit.options.insert(unit.options.end(), {"--answer-at", block + ":+"});
            } else {
                unit.options.insert(unit.options.end(), {"--reset-at", block});
            }
        }
        // One draw split into shares: 50% stay, 17% are swapped in the login pause, 17% pulled
        // mid-flash, 16% swapped at any moment. A draw of 0.60 falls in the second.
        const double fate = Uniform(0, 1);
        unit.fate = fate < 0.5    ? "stays"
                    : fate < 0.67 ? "swapped in its login pause"
                    : fate < 0.84 ? "pulled mid-flash"
                                  : "swapped at any moment";
        return unit;
    }

    bool StartSimulator(Unit& unit) {
        simulator_ = std::make_unique<Subprocess>();
        // Port, plug and boot: p3-7-2 is the second boot of the seventh unit on port 3. The name
        // is new for each start, so an old ready file cannot be taken for this one's and no log is
        // overwritten.
        const std::string name = "p" + std::to_string(port_) + "-" + std::to_string(plugged_) +
                                 "-" + std::to_string(unit.logs.size() + 1);
        const std::string ready = folder_ + "/" + name + ".ready";
        // Added before the start, so back() is this boot's log even when the start fails.
        unit.logs.push_back(folder_ + "/" + name + ".log");
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      station_.UnitNamespace(port_),
                                      ZUBREL32_DEVICESIM,
                                      "--name",
                                      name,
                                      "--ready-file",
                                      ready};
        argv.insert(argv.end(), unit.options.begin(), unit.options.end());
        if (!simulator_->Start(argv, unit.logs.back())) return false;
        // Polls for the ready file for at least 5 s, 2500 turns of 2 ms. Coming back before the
        // simulator is ready would plug in a unit that cannot answer yet.
        for (int i = 0; i < 2500; ++i) {
            if (::access(ready.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The unit in: through a cable (the port loses its link a moment), or swapped behind a
    // switch for the one before (the port keeps its link, the host's table the old entry).
    bool PlugIn(Unit& unit) {
        // Needs the link up and a simulator there to replace, so a port's first unit always comes
        // through the cable. The chance is drawn last, and only if the rest holds.
        const bool behindSwitch = mix_.faults && !linkDown_ && simulator_ && Chance(0.4);
        if (!linkDown_ && !behindSwitch) {
            station_.Unplug(port_);
            linkDown_ = true;
        }
        // The old simulator goes before the new one starts, since both work in this port's
        // namespace at the same address.
        simulator_.reset();
        if (!behindSwitch)
            std::this_thread::sleep_for(
                std::chrono::duration<double>(mix_.faults ? Uniform(0.2, 1) : 0.5));
        // Noted at the plug, so a unit that is still there when the next station run begins stays
        // in the group of the run it was plugged under.
        unit.station = stationRun_.load();
        // The address is set and the simulator ready before the cable goes in, so the station sees
        // the new unit complete from its first frame. On failure linkDown_ keeps its value, and
        // the next round starts from the true state of the link.
        if (!station_.SetUnitMac(port_, unit.mac) || !StartSimulator(unit)) return false;
        if (linkDown_) {
            if (!station_.Plug(port_)) return false;
            linkDown_ = false;
        }
        // Taken once the unit can be reached, so the simulator's start is not part of plug to
        // session. It is wall-clock time, to be set against the log lines.
        unit.pluggedAt = Now();
        return true;
    }

    // Power off a few seconds, the cable out, and back as the same unit.
    void Reboot(Unit& unit) {
        station_.Unplug(port_);
        simulator_.reset();
        std::this_thread::sleep_for(std::chrono::duration<double>(Uniform(2, 5)));
        // The cable goes in only if the simulator started. Otherwise the port counts as down and
        // the next PlugIn brings a new unit through the cable. pluggedAt keeps the time of the
        // first plug.
        if (StartSimulator(unit) && station_.Plug(port_)) {
            linkDown_ = false;
        } else {
            linkDown_ = true;
            ++failedSteps_;
        }
    }

    CabledStation& station_;
    int port_;
    std::string folder_;
    Mix mix_;
    Units& units_;
    // A reference to the Line's counter: it moves on between station runs while the operators keep
    // working.
    const std::atomic<int>& stationRun_;
    std::mt19937 random_;
    std::string hostMac_;
    std::unique_ptr<Subprocess> simulator_;
    bool linkDown_ = false;
    int plugged_ = 0;
    // Steps that failed to plug or reboot, not units that failed on purpose.
    std::atomic<int> failedSteps_{0};
};

// The station's record, line by line, per unit.
struct RecordOfUnit {
    std::vector<double> startedAt;  // each unit-start's "started", seconds since the epoch
    int started = 0;
    int succeeded = 0;
    int ended = 0;
    int passedEarlier = 0;
};

std::map<std::string, RecordOfUnit> ReadRecord(const std::string& path, int* unreadable) {
    std::map<std::string, RecordOfUnit> units;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        const Json line = Json::parse(text, nullptr, false);
        if (!line.is_object()) {
            // Added to the caller's count, which is not reset here.
            ++*unreadable;
            continue;
        }
        const std::string event = line.value("event", "");
        // Creates the entry on first sight, for any event; a line without a "mac" goes under the
        // empty key.
        RecordOfUnit& unit = units[line.value("mac", "")];
        if (event == "unit-start") {
            // A unit may have several starts, and their times are kept in step with the count so
            // that Soak can pair each with a connection.
            ++unit.started;
            unit.startedAt.push_back(EpochSeconds(line.value("started", "")));
        }
        if (event == "unit") {
            ++unit.ended;
            unit.succeeded += line.value("outcome", "") == "succeeded";
        }
        if (event == "passed-earlier") ++unit.passedEarlier;
    }
    return units;
}

// The station and its operators: runs the station once for each of `privileged`, in turn, for
// `seconds` in all, the operators at work throughout.
class Line {
public:
    Line(int ports, const Mix& mix, unsigned seed)
        : station_(kPrefix, ports), mix_(mix), seed_(seed) {
        image_ = folder_.Write("UNIT.BIN", zubrel::testing::MakeImage(kImageBytes, 3));
        records_ = folder_.File("records");
        logs_ = folder_.File("units");
        std::filesystem::create_directories(records_);
        std::filesystem::create_directories(logs_);
        // For a station run as nobody: the image, and the record a privileged run began.
        ::chmod(folder_.File("").c_str(), 0755);
        ::chmod(image_.c_str(), 0644);
    }

    const std::string& Error() const { return station_.Error(); }
    const Units& AllUnits() const { return units_; }
    CabledStation& Station() { return station_; }

    // One station run per entry of `privileged` (true: root, CAP_NET_RAW among its powers;
    // false: nobody, without any capability), `each` seconds each, on one record.
    bool Run(const std::string& program, const std::vector<bool>& privileged, double each,
             const std::string& record) {
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Operator>> operators;
        operators.reserve(static_cast<std::size_t>(station_.Ports()));
        for (int port = 0; port < station_.Ports(); ++port) {
            // A seed of its own for each port: with at most 32 ports and steps of 131, the ranges
            // of neighbouring seeds do not overlap. Seed 1 gives port 0 131 and port 7 138.
            operators.push_back(std::make_unique<Operator>(station_, port, logs_, mix_, units_,
                                                           stationRun_, seed_ * 131 + port));
        }
        bool ok = true;
        std::vector<std::thread> threads;
        for (int run = 0; run < static_cast<int>(privileged.size()); ++run) {
            // Set before this run's station starts; from here on, newly plugged units belong to
            // the new run.
            stationRun_.store(run);
            // Before every run, so that files a root run created can be written by the run as
            // nobody that follows. Root can write them either way.
            for (const auto& entry : std::filesystem::directory_iterator(records_)) {
                ::chown(entry.path().c_str(), kNobody, kNobody);
            }
            ::chown(records_.c_str(), kNobody, kNobody);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::duration<double>(each);
            const std::vector<std::string> argv = Command(program, privileged[run], record);
            bool signalled = false;
            // On a thread of its own, because the first run has to start the operators while the
            // station is already up. `ok` is written there and read only after the join.
            std::thread station([&] {
                const CapturedRun ran = CapturedRun::Of(
                    argv, std::chrono::seconds(static_cast<int>(each) + 120),
                    [&](const CapturedRun&, pid_t pid) {
                        // The signal goes out once, at the first callback after the time is up;
                        // the station then has the rest of the 120 s on top of `each` to finish.
                        if (!signalled && std::chrono::steady_clock::now() >= until) {
                            ::kill(pid, SIGTERM);
                            signalled = true;
                        }
                    });
                // Only a negative status counts as a bad end. A positive one does not stop the
                // soak.
                if (ran.status < 0) {
                    std::fprintf(stderr, "zubrel32-station-bench: the station ended badly: %s\n",
                                 ran.err.c_str());
                    ok = false;
                }
            });
            // The operators start once and work on across the change of runs, so units are also
            // plugged while no station is running.
            if (run == 0) {
                std::this_thread::sleep_for(300ms);  // the station's ports open first
                for (auto& one : operators) {
                    threads.emplace_back([&one, &stop] { one->Run(stop); });
                }
            }
            station.join();
            if (!ok) break;
        }
        // The operators hold references to `stop` and to objects of this call, so they are stopped
        // and joined on every way out of the loop, a bad station end included.
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        for (const auto& one : operators) failedSteps_ += one->FailedSteps();
        return ok;
    }

    std::string Record(const std::string& name) const { return records_ + "/" + name; }
    int FailedSteps() const { return failedSteps_; }

private:
    std::vector<std::string> Command(const std::string& program, bool privileged,
                                     const std::string& record) const {
        std::vector<std::string> argv{"ip", "netns", "exec", station_.ToolNamespace()};
        // setpriv stands after "ip netns exec", because entering the namespace takes the very
        // powers it drops. It replaces itself with the station, so the signal still reaches the
        // right process.
        if (!privileged) {
            argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--inh-caps=-all", "--ambient-caps=-all",
                                     "--bounding-set=-all", "--no-new-privs"});
        }
        argv.insert(argv.end(), {program, "station", image_, "--record", record, "--json"});
        for (int port = 0; port < station_.Ports(); ++port) {
            argv.insert(argv.end(), {"--interface", station_.PortName(port)});
        }
        return argv;
    }

    zubrel::testing::TempDir folder_;
    CabledStation station_;
    Mix mix_;
    unsigned seed_;
    std::string image_;
    std::string records_;
    std::string logs_;
    Units units_;
    std::atomic<int> stationRun_{0};
    int failedSteps_ = 0;
};

const char* RunName(int run, const std::vector<bool>& privileged) {
    // at() throws for a run outside the list, where [] would read past its end.
    return privileged.at(static_cast<std::size_t>(run)) ? "with CAP_NET_RAW (root)"
                                                        : "without CAP_NET_RAW (nobody)";
}

void PrintPlugToSession(const char* what, const std::vector<double>& seconds, int missed) {
    if (seconds.empty()) {
        std::printf("  %s: no session (%d units)\n", what, missed);
        return;
    }
    std::printf("  %s: median %.3f s, p95 %.3f s over %zu units%s\n", what, Median(seconds),
                Share(seconds, 0.95), seconds.size(),
                missed ? (", " + std::to_string(missed) + " without a session").c_str() : "");
}

}  // namespace

// Returns 0 when the ledger agrees, 3 when any of the three lists has an entry, and 1 when the
// station could not be built or ended badly.
int Soak(double minutes, int ports, const std::string& program) {
    const std::vector<bool> privileged{true, false};
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    Line line(ports, Mix{}, seed);
    if (!line.Error().empty()) {
        std::fprintf(stderr, "zubrel32-station-bench: %s\n", line.Error().c_str());
        return 1;
    }
    std::printf(
        "soak: zubrel32-flash station, %d cabled ports, %.1f minutes (seed %u): half of it run as "
        "root %s, half as nobody %s, on one record; units plugged, swapped through the cable or "
        "behind a switch (at any moment, in the login pause too), pulled mid-flash, refusing or "
        "resetting at a block, rebooting, %.0f%% never asking for the host's address; 1 ms "
        "answers, a %zu-byte image; %s\n",
        ports, minutes, seed, "(CAP_NET_RAW)", "(no capability)", 100 * Mix{}.neverAsks,
        kImageBytes, program.c_str());
    std::fflush(stdout);
    const std::string record = line.Record("soak.jsonl");
    // Half the time in seconds for each of the two runs: 10 minutes make 300 s as root and 300 s
    // as nobody.
    if (!line.Run(program, privileged, minutes * 30, record)) return 1;

    int unreadable = 0;
    const std::map<std::string, RecordOfUnit> recorded = ReadRecord(record, &unreadable);
    int units = 0, recordSessions = 0, unitSessions = 0, wholeImages = 0;
    std::vector<std::string> credited, uncounted, twice;
    std::map<std::string, std::vector<double>> plugToSession;
    std::map<std::string, int> missed;
    std::map<std::string, int> fates;
    // A unit plugged again is one unit: its plugs' logs together.
    std::map<std::string, Unit> byMac;
    for (const Unit* plug : line.AllUnits().All()) {
        ++fates[plug->fate];
        // emplace leaves an existing entry alone, so a unit plugged again keeps the port, fate,
        // run and plug time of its first plug and only gains the later logs.
        auto [at, first] = byMac.emplace(plug->mac, *plug);
        if (!first) {
            at->second.logs.insert(at->second.logs.end(), plug->logs.begin(), plug->logs.end());
        }
    }
    for (const auto& [mac, merged] : byMac) {
        const Unit* unit = &merged;
        ++units;
        const std::string logs = unit->AllLogs();
        const int loggedIn = Count(logs, kLoggedIn);
        const int images = Count(logs, kWholeImage);
        unitSessions += loggedIn;
        wholeImages += images;
        const auto at = recorded.find(unit->mac);
        // A unit the record does not know counts as all zeros, so a whole image in its log puts it
        // on the uncounted list.
        const RecordOfUnit of = at == recorded.end() ? RecordOfUnit{} : at->second;
        recordSessions += of.started;
        const std::string told = unit->mac + " (port eth" + std::to_string(unit->port) + ", " +
                                 unit->fate + ", logs " + unit->logs.front() + ")";
        // A session on the record that the unit never had: no connection of its own reached
        // it within a second of the line's "started" (each connection answers for one line), or
        // a pass without a whole image.
        std::vector<double> connections = unit->Connections();
        bool unmatched = false;
        for (const double started : of.startedAt) {
            // With starts at 100.0 and 100.5 and a single connection at 100.2, the first start
            // takes the connection and the second has none left, so the unit is listed. Without
            // the erase one connection would vouch for both.
            const auto near = std::find_if(connections.begin(), connections.end(),
                                           [&](double at) { return std::fabs(at - started) <= 1; });
            if (near == connections.end()) {
                unmatched = true;
            } else {
                connections.erase(near);
            }
        }
        // Each test sets the two accounts against each other: more passes than images, more images
        // than starts, more than one login. A unit can appear on more than one list.
        if (unmatched || of.succeeded > images) credited.push_back(told);
        if (images > of.started) uncounted.push_back(told);
        if (loggedIn > 1) twice.push_back(told);
        const std::string group = std::string(unit->neverAsks ? "never asking" : "asking") + ", " +
                                  RunName(unit->station, privileged);
        // Only the units left in until their session, or until their flash began.
        const double seconds = unit->PlugToSession();
        // The other fates may take a unit away before its login, and a missing session would then
        // say nothing about the station.
        if (unit->fate != "stays" && unit->fate != "pulled mid-flash") continue;
        if (seconds >= 0) {
            plugToSession[group].push_back(seconds);
            plugToSession["all"].push_back(seconds);
        } else {
            // Counted under the group alone; "all" has no count of its own and is printed with 0
            // missed.
            ++missed[group];
        }
    }
    int lines = 0, passedEarlier = 0;
    for (const auto& [mac, of] : recorded) {
        // The sum of the three kinds ReadRecord counts; a line with another event is not in it.
        lines += of.started + of.ended + of.passedEarlier;
        passedEarlier += of.passedEarlier;
    }
    std::printf("units: %d, plugged %zu times (", units, line.AllUnits().All().size());
    for (const auto& [fate, count] : fates)
        std::printf("%s%s %d", fate == fates.begin()->first ? "" : ", ", fate.c_str(), count);
    std::printf("); operator steps that failed: %d\n", line.FailedSteps());
    std::printf(
        "sessions: %d on the record (unit-start), %d logged in to by the units themselves; %d "
        "whole "
        "images taken; %d passed-earlier lines; %d record lines, %d unreadable\n",
        recordSessions, unitSessions, wholeImages, passedEarlier, lines, unreadable);
    const auto list = [](const char* what, const std::vector<std::string>& macs) {
        std::printf("%s: %zu (must be 0)\n", what, macs.size());
        for (const std::string& mac : macs) std::printf("  %s\n", mac.c_str());
    };
    list("units credited with a session they did not have", credited);
    list("units that took the whole image without a line of their own", uncounted);
    list("units flashed twice without a Retry", twice);
    std::printf(
        "plug to session start (the unit's own log of the login; units left in until their "
        "session):\n");
    for (const auto& [group, seconds] : plugToSession) {
        PrintPlugToSession(group.c_str(), seconds, group == "all" ? 0 : missed[group]);
    }
    // The groups without a single session, which the loop above could not print as they have no
    // entry in plugToSession.
    for (const auto& [group, count] : missed) {
        if (plugToSession.count(group) == 0) PrintPlugToSession(group.c_str(), {}, count);
    }
    std::printf("the units' logs and the record: %s (kept: ZUBREL32_BENCH_KEEP=1)\n",
                record.c_str());
    if (std::getenv("ZUBREL32_BENCH_KEEP") != nullptr) {
        // Two levels up from records/soak.jsonl is the folder that holds both the records and the
        // units' logs. The copy is made here, while `line` and its folder still exist.
        std::filesystem::copy(std::filesystem::path(record).parent_path().parent_path(),
                              "/tmp/zubrel32-soak-" + std::to_string(::getpid()),
                              std::filesystem::copy_options::recursive);
        std::printf("copied to /tmp/zubrel32-soak-%d\n", static_cast<int>(::getpid()));
    }
    return credited.empty() && uncounted.empty() && twice.empty() ? 0 : 3;
}

// Measures each engine with and without privileges on a station built anew, and splits the result
// by whether the units ask for the host's address. A limit that is exceeded shows in the text
// only: the return value is 1 for a run that failed and 0 otherwise.
int PlugToSession(int seconds, const std::string& before) {
    constexpr int kPorts = 8;
    const std::vector<std::pair<std::string, std::string>> engines =
        before.empty()
            ? std::vector<std::pair<std::string, std::string>>{{"this engine", ZUBREL32_FLASH}}
            : std::vector<std::pair<std::string, std::string>>{{"this engine", ZUBREL32_FLASH},
                                                               {"the engine before", before}};
    std::printf(
        "plug to session start: %d cabled ports, a unit plugged behind each and swapped for a new "
        "one (0.5 s unplugged) once flashed, the even ports' units asking for the host's address, "
        "the odd ports' never; from its cable in to the unit's own log of the login; %d s per "
        "station run%s\n",
        kPorts, seconds,
        before.empty() ? "; no engine before to compare (ZUBREL32_FLASH_BEFORE)" : "");
    std::fflush(stdout);
    // engine, privileged, asking -> median
    std::map<std::tuple<std::string, bool, bool>, double> medians;
    // The same from the unit's first answer on: the probe cycle's phase at the plug left out.
    std::map<std::tuple<std::string, bool, bool>, double> fromAnswer;
    for (const auto& [engine, program] : engines) {
        for (const bool privileged : {true, false}) {
            Mix plain;
            plain.faults = false;
            // Without faults no random number is drawn, so the seed has no effect. A new Line for
            // each pass also gives it an empty record and ledger.
            Line line(kPorts, plain, 1);
            if (!line.Error().empty()) {
                std::fprintf(stderr, "zubrel32-station-bench: %s\n", line.Error().c_str());
                return 1;
            }
            // One station run per Line, so every unit has station 0 and the list of privileges has
            // a single entry.
            if (!line.Run(program, {privileged}, seconds, line.Record("plug.jsonl"))) return 1;
            std::printf("%s, %s:\n", engine.c_str(), RunName(0, {privileged}));
            for (const bool asking : {true, false}) {
                std::vector<double> found, answered, answerToSession;
                int missed = 0;
                for (const Unit* unit : line.AllUnits().All()) {
                    // Leaves out the other half: when `asking` is true, the units that never ask
                    // are passed over.
                    if (unit->neverAsks == asking) continue;
                    const double s = unit->PlugToSession();
                    // The unit plugged as the station ended had no time for its session.
                    if (s >= 0) {
                        found.push_back(s);
                        answered.push_back(unit->PlugToAnswer());
                        // Plug to login minus plug to first answer leaves first answer to login:
                        // 1.8 s and 0.5 s give 1.3 s.
                        answerToSession.push_back(s - unit->PlugToAnswer());
                    } else if (Now() - unit->pluggedAt > 10) {
                        ++missed;
                    }
                }
                PrintPlugToSession(asking ? "asking" : "never asking", found, missed);
                if (!answered.empty()) {
                    std::printf(
                        "    of which plug to its first answer: median %.3f s; its first answer "
                        "to the login: median %.3f s\n",
                        Median(answered), Median(answerToSession));
                }
                if (!found.empty()) {
                    // Entered only when there were sessions, so a combination without any is
                    // absent and the comparison below passes over it.
                    medians[{engine, privileged, asking}] = Median(found);
                    fromAnswer[{engine, privileged, asking}] = Median(answerToSession);
                }
            }
            std::fflush(stdout);
        }
    }
    if (engines.size() > 1) {
        for (const bool privileged : {true, false}) {
            for (const bool asking : {true, false}) {
                const auto now = medians.find({"this engine", privileged, asking});
                const auto then = medians.find({"the engine before", privileged, asking});
                if (now == medians.end() || then == medians.end()) continue;
                // Positive when this engine is slower: 1.250 s against 1.220 s prints +30 ms,
                // within the 50 ms the text names.
                std::printf(
                    "the proof of identity, %s, %s: %+.0f ms on the median (%.3f s against "
                    "%.3f s); at most 50 ms\n",
                    asking ? "units asking" : "units never asking", RunName(0, {privileged}),
                    1000 * (now->second - then->second), now->second, then->second);
                // Filled together with `medians`, so both keys exist once the check above has
                // passed.
                const double after = fromAnswer[{"this engine", privileged, asking}];
                const double before = fromAnswer[{"the engine before", privileged, asking}];
                std::printf(
                    "  from the unit's first answer to its login: %+.0f ms (%.3f s against "
                    "%.3f s)\n",
                    1000 * (after - before), after, before);
            }
        }
    }
    return 0;
}

}  // namespace zubrel::bench
