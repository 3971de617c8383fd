// The station benchmark's parts on a cabled station (bench/station/CabledStation.h): 32 units at
// once against one, 32 empty ports, a port's change to the page's status frame, and the
// service's memory over 1,000 units.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;
using zubrel::e2e::CapturedRun;
using zubrel::e2e::Subprocess;

// Times and measures the station program against simulated units on a cabled station and prints
// the figures as text. Each measurement builds a Bench, which lays the cables and composes the
// command line, then runs the station through CapturedRun, in three of the four with a callback
// that sees the lines printed so far and the process id. Where units must come and go, an Operator
// turns the printed unit lines into swaps on threads of its own. The figures come from the run's
// output, the record, /proc and a watcher's frame file, and a run that falls short returns 1.
constexpr char kPrefix[] = "zubrel-stbench";
constexpr std::size_t kImageBytes = 131072;
constexpr char kListen[] = "127.0.0.1:8032";
constexpr char kEvents[] = "http://127.0.0.1:8032/api/v1/events";
constexpr char kPage[] = "http://127.0.0.1:8032/";

// Holds what one measurement needs for as long as it lasts: the folder, the cabled station and the
// image. A Command names paths in the folder and ports of the station, so the Bench must outlive
// the runs started with it.
class Bench {
public:
    explicit Bench(int ports)
        : station_(kPrefix, ports),
          image_(folder_.Write("UNIT.BIN", zubrel::testing::MakeImage(kImageBytes, 3))) {}

    CabledStation& Station() { return station_; }
    // Counts up from record-1.jsonl, so two runs on one Bench get separate records and Succeeded
    // counts the units of a single run.
    std::string Record() { return folder_.File("record-" + std::to_string(++records_) + ".jsonl"); }
    std::string File(const std::string& name) const { return folder_.File(name); }

    std::vector<std::string> Command(const std::string& record,
                                     const std::vector<std::string>& extra) const {
        // "ip netns exec" replaces itself with the command it is given, so the process id a run's
        // callback receives is the station's own, which the CPU and memory readings rely on.
        std::vector<std::string> argv{"ip",           "netns",   "exec", station_.ToolNamespace(),
                                      ZUBREL32_FLASH, "station", image_, "--record",
                                      record,         "--json"};
        for (int port = 0; port < station_.Ports(); ++port) {
            argv.insert(argv.end(), {"--interface", station_.PortName(port)});
        }
        // Extra options come last, after the ports: with 2 ports and {"--units", "1"} the line
        // ends in --interface eth0 --interface eth1 --units 1.
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    // A command in the station's namespace, on a thread, until it ends by itself.
    std::thread InTool(std::vector<std::string> command) const {
        command.insert(command.begin(), {"ip", "netns", "exec", station_.ToolNamespace()});
        // The lambda holds its own copy of the command, since the parameter is gone once this
        // returns. The caller has to join the thread: destroying one that is still joinable ends
        // the program.
        return std::thread([command] { Subprocess::Run(command); });
    }

private:
    // The order of these members matters: image_ is written into folder_, so folder_ is built
    // first, and on the way out the station goes before the folder does.
    zubrel::testing::TempDir folder_;
    CabledStation station_;
    std::string image_;
    int records_ = 0;
};

bool Built(CabledStation& station, bool units) {
    // Short-circuits: simulators are started only when they are wanted and the cabling reported no
    // error. Without units the ports stay up with nothing behind them that answers.
    if (station.Error().empty() && (!units || station.StartUnits())) return true;
    std::fprintf(stderr, "zubrel32-station-bench: %s\n", station.Error().c_str());
    return false;
}

int Succeeded(const std::string& record) {
    std::ifstream in(record);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not JSON comes back as a discarded value.
        // is_object() then stops the chain before value(), which throws on anything but an object.
        const Json json = Json::parse(line, nullptr, false);
        count += json.is_object() && json.value("event", "") == "unit" &&
                 json.value("outcome", "") == "succeeded";
    }
    return count;
}

// User and system CPU of a running process so far, in seconds; -1 when unreadable.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself hold spaces or a ')', so the numbered
    // fields are counted from the last one.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: the state, 10 fields, then utime and stime.
    std::istringstream fields(text.substr(close + 2));
    // field[0] is the state, so utime is field[11] and stime field[12]. With 100 clock ticks a
    // second, 250 and 50 ticks make 3.00 s.
    std::vector<std::string> field(13);
    for (std::string& one : field) fields >> one;
    if (!fields) return -1;
    const double ticks = static_cast<double>(std::strtol(field[11].c_str(), nullptr, 10) +
                                             std::strtol(field[12].c_str(), nullptr, 10));
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string word; status >> word;) {
        if (word == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    }
    // Reached when the process is gone or its status has no VmRSS line, as with a process that has
    // exited but not been waited for.
    return -1;
}

// The system clock, not the steady one, because the result is subtracted from the "ended" times
// the station prints as dates.
double NowEpochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The latest "ended" of the units a run printed, in seconds since the epoch; -1 with none.
double LastEnded(const CapturedRun& run) {
    double last = -1;
    for (const CapturedRun::Line& printed : run.lines) {
        const Json line = Json::parse(printed.text, nullptr, false);
        if (line.is_object() && line.value("event", "") == "unit") {
            // The lines come in the order they were printed, which need not be the order the units
            // ended in, so the maximum is taken and not the last one. A time that cannot be read
            // is -1 and loses to a real one.
            last = std::max(last, EpochSeconds(line.value("ended", "")));
        }
    }
    return last;
}

// An operator who takes each finished unit out and plugs the next one in a second later, a
// thread per swap so that the ports do not wait on each other.
class Operator {
public:
    explicit Operator(CabledStation& station) : station_(station) {}
    // The swap threads use this object and the station, so they are joined before either goes
    // away.
    ~Operator() { Finish(); }

    // Reads the station's lines that came since the last call: each finished unit is swapped.
    void Read(const CapturedRun& soFar) {
        // read_ stays between calls, so a line is acted on once although the callback hands over
        // the whole output again each time.
        for (; read_ < soFar.lines.size(); ++read_) {
            const Json line = Json::parse(soFar.lines[read_].text, nullptr, false);
            if (!line.is_object() || line.value("event", "") != "unit") continue;
            (line.value("outcome", "") == "succeeded" ? passed_ : failed_)++;
            // Skips the three letters of "eth": "eth12" gives 12. A line without an interface
            // falls back to "eth-1" and gives port -1.
            const int port = static_cast<int>(
                std::strtol(line.value("interface", "eth-1").c_str() + 3, nullptr, 10));
            swaps_.emplace_back([this, port] {
                // A failed step is counted and the swap goes on, so one bad cable operation does
                // not end the run. The count is atomic because several swaps may run at once,
                // while passed_ and failed_ change only in Read.
                if (!station_.Unplug(port)) ++swapsFailed_;
                std::this_thread::sleep_for(1s);
                if (!station_.PlugNewUnit(port)) ++swapsFailed_;
            });
        }
    }
    void Finish() {
        for (std::thread& swap : swaps_) swap.join();
        // Cleared after the joins, so the destructor can call this again after an explicit Finish
        // without joining a thread twice.
        swaps_.clear();
    }
    int Passed() const { return passed_; }
    int Failed() const { return failed_; }
    int SwapsFailed() const { return swapsFailed_; }

private:
    CabledStation& station_;
    std::size_t read_ = 0;
    int passed_ = 0;
    int failed_ = 0;
    std::atomic<int> swapsFailed_{0};
    std::vector<std::thread> swaps_;
};

}  // namespace

double EpochSeconds(const std::string& time) {
    std::tm utc{};
    std::istringstream in(time);
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    // Takes just the form "2024-05-06T07:08:09.250Z": 24 characters with the point at index 19.
    // get_time stops before the fraction, so the milliseconds are read from index 20, here 250,
    // and added as 0.250 s.
    if (!in || time.size() != 24 || time[19] != '.') return -1;
    const long millis = std::strtol(time.c_str() + 20, nullptr, 10);
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return static_cast<double>(::timegm(&utc)) + static_cast<double>(millis) / 1000.0;
}

// Runs one unit and then all 32 on the same station, back to back, and compares them pair by pair,
// so that a slow spell of the machine tends to fall on both sides of a ratio. Any run that fails
// ends the whole measurement.
int ThirtyTwoUnits(int runs) {
    constexpr int kPorts = 32;
    Bench bench(kPorts);
    if (!Built(bench.Station(), true)) return 1;
    std::printf(
        "zubrel32-flash station, %d ports, each a cable to a unit of its own at %s answering "
        "after 1 ms, a %zu-byte image; a warm-up, then %d pair(s): --units 1 and --units %d\n",
        kPorts, CabledStation::kUnitAddress, kImageBytes, runs, kPorts);
    std::fflush(stdout);
    std::vector<double> ones, alls, ratios, oneEnds, allEnds, endRatios;
    // Run 0 is the warm-up: printed, but kept out of the medians. With runs = 5 the loop makes 6
    // pairs and 5 of them count.
    for (int run = 0; run <= runs; ++run) {
        const std::string oneRecord = bench.Record();
        const double oneFrom = NowEpochSeconds();
        const CapturedRun one = CapturedRun::Of(bench.Command(oneRecord, {"--units", "1"}), 60s);
        // Measured from just before the process is started, so the station's own start is part of
        // the figure, as it is in Seconds().
        const double oneEnd = LastEnded(one) - oneFrom;
        const std::string allRecord = bench.Record();
        const double allFrom = NowEpochSeconds();
        const CapturedRun all =
            CapturedRun::Of(bench.Command(allRecord, {"--units", std::to_string(kPorts)}), 120s);
        const double allEnd = LastEnded(all) - allFrom;
        // The exit status alone is not enough: the record must also show as many passes as were
        // asked for, or a run that flashed fewer units would look fast.
        if (one.status != 0 || all.status != 0 || Succeeded(oneRecord) != 1 ||
            Succeeded(allRecord) != kPorts) {
            std::fprintf(stderr, "zubrel32-station-bench: a run failed (%d, %d passed): %s%s\n",
                         Succeeded(oneRecord), Succeeded(allRecord), one.err.c_str(),
                         all.err.c_str());
            return 1;
        }
        std::printf(
            "%s to its exit: one unit %.3f s, %d units %.3f s: %.3f; to the last unit's end: "
            "%.3f s, %.3f s: %.3f\n",
            run == 0 ? "warm-up:" : "pair:   ", one.Seconds(), kPorts, all.Seconds(),
            all.Seconds() / one.Seconds(), oneEnd, allEnd, allEnd / oneEnd);
        std::fflush(stdout);
        if (run == 0) continue;
        ones.push_back(one.Seconds());
        alls.push_back(all.Seconds());
        ratios.push_back(all.Seconds() / one.Seconds());
        oneEnds.push_back(oneEnd);
        allEnds.push_back(allEnd);
        endRatios.push_back(allEnd / oneEnd);
    }
    // The medians are taken of the pairs' ratios, not as a ratio of the two medians, so the ratio
    // printed can differ a little from the one the two times beside it give.
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const auto [endLow, endHigh] = std::minmax_element(endRatios.begin(), endRatios.end());
    std::printf(
        "%d units at once / one unit, start to exit: %.3f (median of %zu, %.3f-%.3f; %.3f s "
        "against %.3f s); at most 1.15\n",
        kPorts, Median(ratios), ratios.size(), *low, *high, Median(alls), Median(ones));
    // With --units 1 the station ends once the probe cycle it is in ends, while with every port
    // flashing it probes nothing: so the units' own end as well.
    std::printf(
        "%d units at once / one unit, start to the last unit's \"ended\": %.3f (median of %zu, "
        "%.3f-%.3f; %.3f s against %.3f s); at most 1.15\n",
        kPorts, Median(endRatios), endRatios.size(), *endLow, *endHigh, Median(allEnds),
        Median(oneEnds));
    return 0;
}

// Leaves the station running on 32 ports without a unit and reads its CPU time twice from /proc:
// once after kSettle seconds, so that starting up is left out, and again `seconds` later, when it
// is told to stop.
int ThirtyTwoIdle(double seconds) {
    constexpr int kPorts = 32;
    constexpr double kSettle = 2;
    Bench bench(kPorts);
    if (!Built(bench.Station(), false)) return 1;
    double settled = -1, last = -1;
    Clock::time_point settledAt, lastAt;
    const Clock::time_point started = Clock::now();
    const CapturedRun run = CapturedRun::Of(
        bench.Command(bench.Record(), {}), std::chrono::seconds(static_cast<int>(seconds) + 60),
        [&](const CapturedRun&, pid_t pid) {
            const double since = std::chrono::duration<double>(Clock::now() - started).count();
            // A reading that fails leaves settled at -1, so the next callback tries again. The
            // time is noted with the reading because the callback may come later than the 2 s
            // asked for.
            if (settled < 0 && since >= kSettle) {
                settled = CpuSeconds(pid);
                settledAt = Clock::now();
            }
            if (last < 0 && since >= kSettle + seconds) {
                // Read before the signal, as the figures in /proc go with the process.
                last = CpuSeconds(pid);
                lastAt = Clock::now();
                ::kill(pid, SIGTERM);
            }
        });
    if (settled < 0 || last < 0) {
        std::fprintf(stderr, "zubrel32-station-bench: no CPU figure (status %d): %s\n", run.status,
                     run.err.c_str());
        return 1;
    }
    // Divides by the time between the two readings as taken, not by the seconds asked for: 0.15 s
    // of CPU over 30 s is 0.50% of one core.
    const double wall = std::chrono::duration<double>(lastAt - settledAt).count();
    const double sinceStart = std::chrono::duration<double>(lastAt - started).count();
    std::printf(
        "zubrel32-flash station waiting on %d empty ports (up, each a cable to a namespace where "
        "nothing answers): %.2f s of CPU over %.1f s once started, %.2f%% of one core (at most "
        "1%%); %.2f%% over its first %.1f s, its start included\n",
        kPorts, last - settled, wall, 100 * (last - settled) / wall, 100 * last / sinceStart,
        sinceStart);
    return 0;
}

// Compares two accounts of the same run: the port events the station printed, with its own times,
// and the frames the watcher wrote, with their arrival times. Both run on this machine, so the
// times can be subtracted directly.
int PageLatency(int units, bool browser) {
    constexpr int kPorts = 8;
    Bench bench(kPorts);
    if (!Built(bench.Station(), true)) return 1;
    const std::string frames = bench.File("frames.jsonl");
    // Started before the station, so it is already trying when the event stream opens and misses
    // few of the early changes.
    std::thread watcher =
        bench.InTool({"python3", ZUBREL32_PAGE_WATCH, browser ? "browser" : "stream",
                      browser ? kPage : kEvents, frames});
    Operator line(bench.Station());
    const CapturedRun run = CapturedRun::Of(bench.Command(bench.Record(), {"--listen", kListen}),
                                            600s, [&](const CapturedRun& soFar, pid_t pid) {
                                                // Once enough units are done, later lines are left
                                                // unread, so no further swap starts while the
                                                // station shuts down. Failed units count here too,
                                                // since their ports change state just the same.
                                                if (line.Passed() + line.Failed() >= units) return;
                                                line.Read(soFar);
                                                if (line.Passed() + line.Failed() >= units)
                                                    ::kill(pid, SIGTERM);
                                            });
    // The frame file is read only after this join, when the watcher has finished writing it.
    watcher.join();
    line.Finish();
    if (line.Passed() + line.Failed() < units) {
        std::fprintf(stderr, "zubrel32-station-bench: %d units finished of %d: %s\n",
                     line.Passed() + line.Failed(), units, run.err.c_str());
        return 1;
    }

    // Each port's events as the station printed them, and the page's frames as they arrived.
    struct Change {
        double time;
        std::string state, text;
    };
    // By interface, each list in the order printed; the search below takes a change's successor to
    // be the next element.
    std::map<std::string, std::vector<Change>> changes;
    for (const CapturedRun::Line& printed : run.lines) {
        const Json event = Json::parse(printed.text, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "port") continue;
        changes[event.value("interface", "")].push_back({EpochSeconds(event.value("time", "")),
                                                         event.value("state", ""),
                                                         event.value("text", "")});
    }
    struct Frame {
        double arrived;
        std::map<std::string, std::pair<std::string, std::string>> ports;  // phase, text
    };
    std::vector<Frame> seen;
    std::ifstream in(frames);
    for (std::string text; std::getline(in, text);) {
        const Json frame = Json::parse(text, nullptr, false);
        if (!frame.is_object()) continue;
        Frame f{frame.value("arrived", 0.0), {}};
        for (const Json& port : frame["ports"]) f.ports[port[0]] = {port[1], port[2]};
        seen.push_back(std::move(f));
    }
    if (seen.empty()) {
        std::fprintf(stderr, "zubrel32-station-bench: the page saw no status frame\n");
        return 1;
    }
    // A change counts from the page's first frame on; it is shown by the first frame after it
    // with the port in its state and text, unless a frame shows the port's next change first.
    std::vector<double> delays;
    int before = 0, skipped = 0, unseen = 0;
    for (const auto& [port, list] : changes) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Change& change = list[i];
            // The watcher could not have seen it in time: the delay would measure when the page
            // opened and not how fast it follows.
            if (change.time < seen.front().arrived) {
                ++before;
                continue;
            }
            const Change* next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            bool shown = false, passed = false;
            for (const Frame& frame : seen) {
                // An earlier frame may show the same state and text from a previous unit on this
                // port, which would give a negative delay.
                if (frame.arrived < change.time) continue;
                const auto at = frame.ports.find(port);
                if (at == frame.ports.end()) continue;
                if (at->second == std::make_pair(change.state, change.text)) {
                    delays.push_back(frame.arrived - change.time);
                    shown = true;
                    break;
                }
                // The port had already moved on, so this change was overtaken and has no delay of
                // its own. A frame that still shows an older state matches neither test, and the
                // search goes on.
                if (next && at->second == std::make_pair(next->state, next->text)) {
                    passed = true;
                    break;
                }
            }
            // A change that was not shown is either overtaken or, when the frames ran out first,
            // unseen; neither enters the delays, and both counts are printed beside them.
            if (!shown) (passed ? skipped : unseen)++;
        }
    }
    if (delays.empty()) {
        std::fprintf(stderr, "zubrel32-station-bench: no change matched a frame\n");
        return 1;
    }
    std::sort(delays.begin(), delays.end());
    const auto share = [&](double p) {
        // Picks from the sorted delays and turns seconds into ms: with 40 delays share(0.5) takes
        // index 20 and share(0.9) index 36. The min keeps a p of 1 inside the list.
        return 1000 *
               delays[std::min(delays.size() - 1,
                               static_cast<std::size_t>(p * static_cast<double>(delays.size())))];
    };
    std::printf(
        "%d ports, %d units swapped in as each finished (1 s unplugged, a new MAC); %s: from the "
        "port event's \"time\" (--json, whole ms) to %s the status frame with the port's new "
        "state and text: median %.1f ms (at most 200 ms), 90th percentile %.1f ms, most %.1f "
        "ms, over %zu changes; %d before the page opened, %d passed before a frame showed them, "
        "%d never shown\n",
        kPorts, units,
        browser ? "the page in headless chromium (page_watch.py browser)"
                : "the event stream read by a Python client (page_watch.py stream)",
        browser ? "the page's own draw() having drawn" : "the arrival of", share(0.5), share(0.9),
        1000 * delays.back(), delays.size(), before, skipped, unseen);
    return 0;
}

// Swaps units until enough have passed and reads the station's resident memory at set counts on
// the way, so that growth shows as the difference between the first sample and the last.
int MemoryOverUnits(int units) {
    constexpr int kPorts = 32;
    Bench bench(kPorts);
    if (!Built(bench.Station(), true)) return 1;
    // curl fails until the station listens, so the shell tries up to 100 times, 0.05 s apart. Once
    // connected, curl holds the stream open for the run, and its output is thrown away.
    std::thread watcher =
        bench.InTool({"sh", "-c",
                      std::string("for i in $(seq 100); do curl -s -N -o /dev/null ") + kEvents +
                          " && break; sleep 0.05; done"});
    Operator line(bench.Station());
    std::vector<std::pair<int, long>> samples;  // units passed, resident KiB
    std::vector<int> at;
    // The marks rise and end at `units`: 1000 gives 10, 100, 250, 500, 750, 1000, and 2000 goes on
    // with 1000, 1500, 2000. With 10 or fewer the only mark is `units` itself.
    for (const int n : {10, 100, 250, 500, 750}) {
        if (n < units) at.push_back(n);
    }
    for (int n = 1000; n < units; n += 500) at.push_back(n);
    at.push_back(units);
    const Clock::time_point started = Clock::now();
    const CapturedRun run = CapturedRun::Of(
        bench.Command(bench.Record(), {"--listen", kListen}), 120s + units * 1s,
        [&](const CapturedRun& soFar, pid_t pid) {
            if (line.Passed() >= units) return;
            line.Read(soFar);
            // samples.size() is the index of the next mark. One call may read several finished
            // units and pass more than one mark, hence a loop; the sample carries the count
            // reached, which may lie above the mark.
            while (samples.size() < at.size() && line.Passed() >= at[samples.size()]) {
                samples.emplace_back(line.Passed(), ResidentKiB(pid));
            }
            if (line.Passed() >= units) ::kill(pid, SIGTERM);
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    watcher.join();
    line.Finish();
    // Only passes count towards the goal, so many failures can use up the time limit of 120 s and
    // one more second per unit, 1120 s for 1000.
    if (line.Passed() < units) {
        std::fprintf(stderr, "zubrel32-station-bench: %d units passed of %d: %s\n", line.Passed(),
                     units, run.err.c_str());
        return 1;
    }
    std::printf(
        "zubrel32-flash station --listen, %d ports, one watcher on its event stream, each unit "
        "swapped for a new one (1 s unplugged, a new MAC) as it finished: %d passed, %d failed "
        "in %.0f s; resident memory (VmRSS):",
        kPorts, line.Passed(), line.Failed(), seconds);
    for (const auto& [passed, kib] : samples) std::printf(" %d units %ld KiB;", passed, kib);
    std::printf(" the last against the first: %+ld KiB; %d swaps failed\n",
                samples.back().second - samples.front().second, line.SwapsFailed());
    return 0;
}

}  // namespace zubrel::bench
