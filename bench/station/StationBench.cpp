// Station benchmark: `zubrel32-flash station` on a namespace station of 8 ports, every unit at
// the factory address, answering after 1 ms, a 131072-byte image. Prints:
//   - 8 units plugged at once, all done (--units 8), against one unit alone (--units 1), runs
//     paired in turn; at most 1.15;
//   - a unit plugged while the 7 others flash: from its first answer to its login, as its
//     simulator logged them; at most 3.5 s (the 2 s login pause included);
//   - units per hour for 8 ports, from the 8-unit runs;
//   - the station's CPU use while it waits on 8 empty ports; at most 1% of one core;
//   - 8 units at once with the page served (--listen) and four watchers on its event stream,
//     against the same without the page; at most 1.02;
//   - the CPU use on 8 empty ports with the page served and one watcher; at most 1%.
// Builds its own LAN (198.18.0.0/24) and removes it. Root; bench/station/run.sh starts it.
// Further parts, named on the command line (ManyUnits.cpp), each on a station of cables it
// builds and removes: 32-units, 32-idle, latency, latency-browser, memory (1,000 units) or
// memory:UNITS; and (Soak.cpp) plug[:SECONDS], plug to session start, and soak[:MINUTES], the
// soak with its ledger (30 minutes unless told).
//   zubrel32-station-bench [RUNS] [PART...]    (no part: the 8-port figures above)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturedRun.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "StationBenchParts.h"
#include "Subprocess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::bench::Median;
using zubrel::e2e::CapturedRun;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::Subprocess;
using zubrel::e2e::ToolPorts;

constexpr int kPorts = 8;
constexpr std::size_t kImageBytes = 131072;

// A station of 8 ports, one LAN each, and the units plugged into it.
class Bench {
public:
    explicit Bench(const std::string& prefix)
        : lan_((NamespaceLan::RemoveLeftovers(prefix), prefix), Layout()),
          image_(folder_.Write("UNIT.BIN", zubrel::testing::MakeImage(kImageBytes, 3))) {}

    std::string Error() const { return lan_.Ok() ? "" : lan_.Error(); }

    // A unit behind port `port` (1..8); empty, or why it could not be plugged.
    std::string Plug(int port, std::vector<std::string> options = {"--delay-ms", "1"}) {
        const int unit = lan_.AddDevice(port, NamespaceLan::DeviceAddress(1));
        if (unit == 0) return lan_.Error();
        units_.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_.File(""),
                                                           "unit" + std::to_string(unit)));
        if (!units_.back()->Start(lan_.DeviceNamespace(unit), options)) return "no simulator";
        return {};
    }
    void UnplugAll() {
        for (int unit = 1; unit <= lan_.Devices(); ++unit) lan_.Unplug(unit);
        units_.clear();
    }

    std::vector<std::string> Station(const std::string& record, std::vector<std::string> extra,
                                     bool timed = false) {
        std::vector<std::string> argv{"ip", "netns", "exec", lan_.ToolNamespace()};
        if (timed) argv.insert(argv.end(), {"/usr/bin/time", "-f", "cpu %U %S"});
        argv.insert(argv.end(), {ZUBREL32_FLASH, "station", image_, "--record", record, "--json"});
        for (int port = 0; port < kPorts; ++port) {
            argv.insert(argv.end(), {"--interface", "eth" + std::to_string(port)});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    std::string Record() { return folder_.File("record-" + std::to_string(++records_) + ".jsonl"); }

    // A page watcher in the station's namespace: it reads the event stream until the station
    // ends, connecting as soon as the station listens.
    std::thread Watcher() const {
        const std::vector<std::string> argv{"ip",
                                            "netns",
                                            "exec",
                                            lan_.ToolNamespace(),
                                            "sh",
                                            "-c",
                                            "for i in $(seq 100); do curl -s -N -o /dev/null " +
                                                std::string(kEvents) +
                                                " && break; sleep 0.05; done"};
        return std::thread([argv] { Subprocess::Run(argv); });
    }
    static constexpr const char* kListen = "127.0.0.1:8032";
    static constexpr const char* kEvents = "http://127.0.0.1:8032/api/v1/events";
    SimulatedDevice& Unit(std::size_t index) { return *units_.at(index); }
    std::size_t Units() const { return units_.size(); }

private:
    static LanLayout Layout() {
        LanLayout layout{0};
        layout.ports = ToolPorts::PortPerLan;
        layout.lans = kPorts;
        return layout;
    }

    zubrel::testing::TempDir folder_;
    NamespaceLan lan_;
    std::string image_;
    std::vector<std::unique_ptr<SimulatedDevice>> units_;
    int records_ = 0;
};

// The CPU seconds /usr/bin/time reported for a run; -1 when it did not.
double CpuSeconds(const CapturedRun& run) {
    double user = -1, system = -1;
    const std::size_t at = run.err.rfind("cpu ");
    if (at == std::string::npos ||
        std::sscanf(run.err.c_str() + at, "cpu %lf %lf", &user, &system) != 2) {
        return -1;
    }
    return user + system;
}

int Lines(const std::string& path, const std::string& what) {
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(what) != std::string::npos;
    return count;
}

// Seconds since midnight of a simulator log line's "HH:MM:SS.mmm".
double LogSeconds(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    return std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &s) == 3 ? h * 3600 + m * 60 + s : -1;
}

double FirstLogLine(const std::string& log, const std::string& what) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) return LogSeconds(line);
    }
    return -1;
}

void Stop(const std::string& record, const char* signal = "TERM") {
    // The program itself, not a /usr/bin/time around it.
    Subprocess::Run({"pkill", std::string("-") + signal, "-f",
                     std::string("^") + ZUBREL32_FLASH + " station .*" + record});
}

int Run(int runs) {
    Bench bench("zubrel-stbench");
    if (!bench.Error().empty()) {
        std::fprintf(stderr, "zubrel32-station-bench: %s\n", bench.Error().c_str());
        return 1;
    }
    for (int port = 1; port <= kPorts; ++port) {
        if (const std::string why = bench.Plug(port); !why.empty()) {
            std::fprintf(stderr, "zubrel32-station-bench: %s\n", why.c_str());
            return 1;
        }
    }
    std::printf(
        "zubrel32-flash station, %d ports, a unit at %s behind each, answering after "
        "1 ms, a %zu-byte image; a warm-up, then %d pair(s): one unit (eth0 alone "
        "flashed, --units 1) and all 8 (--units 8)\n",
        kPorts, NamespaceLan::DeviceAddress(1).c_str(), kImageBytes, runs);
    std::fflush(stdout);
    std::vector<double> ratios, ones, alls;
    for (int run = 0; run <= runs; ++run) {
        // A fresh record each time: in a record of their own the units have passed nothing.
        const CapturedRun one =
            CapturedRun::Of(bench.Station(bench.Record(), {"--units", "1"}), 60s);
        const CapturedRun all =
            CapturedRun::Of(bench.Station(bench.Record(), {"--units", "8"}), 60s);
        if (one.status != 0 || all.status != 0) {
            std::fprintf(stderr, "zubrel32-station-bench: a run failed: %s%s\n", one.err.c_str(),
                         all.err.c_str());
            return 1;
        }
        if (run == 0) continue;
        ones.push_back(one.Seconds());
        alls.push_back(all.Seconds());
        ratios.push_back(all.Seconds() / one.Seconds());
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("one unit: %.3f s, 8 units: %.3f s (medians)\n", Median(ones), Median(alls));
    std::printf("8 units at once / one unit: %.3f (median of %zu, %.3f-%.3f); at most 1.15\n",
                Median(ratios), ratios.size(), *low, *high);
    // A station whose operator swaps units as they pass: the wall time of a batch of 8 is the
    // time of a unit, since each port's next unit starts as soon as it answers.
    std::printf("units per hour, 8 ports, %zu-byte images: %.0f (8 units every %.1f s)\n",
                kImageBytes, 8 * 3600.0 / Median(alls), Median(alls));

    // A unit plugged while the 7 others flash, slowly (10 ms per answer).
    bench.UnplugAll();
    for (int port = 1; port < kPorts; ++port) bench.Plug(port, {"--delay-ms", "10"});
    const std::string record = bench.Record();
    const std::vector<std::string> argv = bench.Station(record, {});
    std::thread station([argv] { CapturedRun::Of(argv, 120s); });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Lines(record, "unit-start") < kPorts - 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    bench.Plug(kPorts);
    const auto pluggedUntil = std::chrono::steady_clock::now() + 30s;
    double answered = -1, login = -1;
    while (std::chrono::steady_clock::now() < pluggedUntil) {
        const std::string log = bench.Unit(bench.Units() - 1).Log();
        answered = FirstLogLine(log, "discovery: answered");
        login = FirstLogLine(log, "request, password and command lines");
        if (login >= 0) break;
        std::this_thread::sleep_for(50ms);
    }
    Stop(record);
    station.join();
    if (answered < 0 || login < 0) {
        std::fprintf(stderr, "zubrel32-station-bench: the late unit was never logged in to\n");
        return 1;
    }
    std::printf("a unit plugged while 7 flash: first answer to login %.3f s; at most 3.5 s\n",
                login - answered);

    // Waiting on 8 empty ports.
    bench.UnplugAll();
    const std::string idleRecord = bench.Record();
    const std::vector<std::string> timed = bench.Station(idleRecord, {}, true);
    CapturedRun idle;
    std::thread waiting([&] { idle = CapturedRun::Of(timed, 120s); });
    const double idleSeconds = 20;
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    Stop(idleRecord);
    waiting.join();
    double user = -1, system = -1;
    const std::size_t at = idle.err.rfind("cpu ");
    if (at == std::string::npos ||
        std::sscanf(idle.err.c_str() + at, "cpu %lf %lf", &user, &system) != 2) {
        std::fprintf(stderr, "zubrel32-station-bench: no CPU figure: %s\n", idle.err.c_str());
        return 1;
    }
    std::printf(
        "waiting on %d empty ports for %.0f s: %.2f s of CPU, %.2f%% of one core; at "
        "most 1%%\n",
        kPorts, idleSeconds, user + system, 100 * (user + system) / idleSeconds);

    // 8 units with the page served and four browsers' worth of watchers, against without.
    for (int port = 1; port <= kPorts; ++port) bench.Plug(port);
    std::vector<double> watchedRatios;
    for (int run = 0; run <= runs; ++run) {
        const CapturedRun plain =
            CapturedRun::Of(bench.Station(bench.Record(), {"--units", "8"}), 60s);
        std::vector<std::thread> watchers;
        CapturedRun watched;
        std::thread station([&] {
            watched = CapturedRun::Of(
                bench.Station(bench.Record(), {"--units", "8", "--listen", Bench::kListen}), 60s);
        });
        for (int watcher = 0; watcher < 4; ++watcher) watchers.push_back(bench.Watcher());
        station.join();
        for (std::thread& watcher : watchers) watcher.join();
        if (plain.status != 0 || watched.status != 0) {
            std::fprintf(stderr, "zubrel32-station-bench: a run failed: %s%s\n", plain.err.c_str(),
                         watched.err.c_str());
            return 1;
        }
        if (run > 0) watchedRatios.push_back(watched.Seconds() / plain.Seconds());
    }
    const auto [watchedLow, watchedHigh] =
        std::minmax_element(watchedRatios.begin(), watchedRatios.end());
    std::printf(
        "8 units at once, the page served with 4 watchers / without it: %.3f (median of %zu, "
        "%.3f-%.3f); at most 1.02\n",
        Median(watchedRatios), watchedRatios.size(), *watchedLow, *watchedHigh);

    // Waiting on 8 empty ports with the page open.
    bench.UnplugAll();
    const std::string pageRecord = bench.Record();
    const std::vector<std::string> served =
        bench.Station(pageRecord, {"--listen", Bench::kListen}, true);
    CapturedRun open;
    std::thread serving([&] { open = CapturedRun::Of(served, 120s); });
    std::thread watcher = bench.Watcher();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    Stop(pageRecord);
    serving.join();
    watcher.join();
    const double pageCpu = CpuSeconds(open);
    if (pageCpu < 0) {
        std::fprintf(stderr, "zubrel32-station-bench: no CPU figure: %s\n", open.err.c_str());
        return 1;
    }
    std::printf(
        "waiting on %d empty ports for %.0f s with the page open: %.2f s of CPU, %.2f%% of one "
        "core; at most 1%%\n",
        kPorts, idleSeconds, pageCpu, 100 * pageCpu / idleSeconds);
    return 0;
}

// A part named on the command line; -1 for a name that is none.
int RunPart(const std::string& part, int runs) {
    if (part == "32-units") return zubrel::bench::ThirtyTwoUnits(runs);
    if (part == "32-idle") return zubrel::bench::ThirtyTwoIdle(20);
    if (part == "latency") return zubrel::bench::PageLatency(40, false);
    if (part == "latency-browser") return zubrel::bench::PageLatency(40, true);
    if (part == "memory") return zubrel::bench::MemoryOverUnits(1000);
    if (part.rfind("memory:", 0) == 0) {
        return zubrel::bench::MemoryOverUnits(
            std::max(10, static_cast<int>(std::strtol(part.c_str() + 7, nullptr, 10))));
    }
    if (part == "soak" || part.rfind("soak:", 0) == 0) {
        const double minutes = part == "soak" ? 30 : std::strtod(part.c_str() + 5, nullptr);
        const char* program = std::getenv("ZUBREL32_SOAK_FLASH");
        return zubrel::bench::Soak(std::max(0.5, minutes), 12, program ? program : ZUBREL32_FLASH);
    }
    if (part == "plug" || part.rfind("plug:", 0) == 0) {
        const long seconds = part == "plug" ? 40 : std::strtol(part.c_str() + 5, nullptr, 10);
        const char* before = std::getenv("ZUBREL32_FLASH_BEFORE");
        return zubrel::bench::PlugToSession(static_cast<int>(std::max(10L, seconds)),
                                            before ? before : "");
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    ::unsetenv("ZUBREL32_PASSWORD");
    ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zubrel32-station-bench: needs root (network namespaces)\n");
        return 1;
    }
    int runs = 3;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (!word.empty() && std::all_of(word.begin(), word.end(),
                                         [](unsigned char c) { return std::isdigit(c); })) {
            runs = std::max(1, static_cast<int>(std::strtol(argv[i], nullptr, 10)));
        } else {
            parts.push_back(word);
        }
    }
    if (parts.empty()) return Run(runs);
    for (const std::string& part : parts) {
        const int status = RunPart(part, runs);
        if (status < 0) {
            std::fprintf(stderr,
                         "zubrel32-station-bench: no part %s (32-units, 32-idle, latency, "
                         "latency-browser, memory[:UNITS], soak[:MINUTES], plug[:SECONDS])\n",
                         part.c_str());
            return 2;
        }
        if (status != 0) return status;
        std::fflush(stdout);
    }
    return 0;
}
