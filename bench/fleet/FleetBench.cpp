// Fleet benchmark: zubrel32-flash programs every device of a namespace LAN at once
// (`program IMAGE --all --yes`) against one device alone (`--target` of the first), runs paired
// in turn, each device answering after 1 ms and the image 131072 bytes. Prints the ratio of the
// wall times, where the time goes (discovery, login pause, sessions, exit), and the program's
// peak resident memory and most threads. Every run is checked: exit 0, every device succeeded,
// every payload byte-exact; otherwise its figures would mean nothing.
//
// With --station N: a flashing station, the tool host with a port on each of N LANs and one
// unit behind each, every unit at one address; `--all --yes` against the unit behind eth0 alone
// (`--interface eth0`). With --quiet-ports N: no device at all behind N ports, and how long
// `list` takes to say so. With --lone-unit N: a station of N ports at one subnet with a lone
// unit behind its last port, which the kernel does not route to, against a lone unit behind its
// first (plain `program`, no option: the session goes through the port the unit answered on).
//
// Builds its own LAN (198.18.0.0/24) and removes it, also after Ctrl+C. Root; bench/fleet/run.sh
// starts it.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedRun.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::CapturedRun;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using Clock = CapturedRun::Clock;
using Json = nlohmann::json;

constexpr std::size_t kImageBytes = 131072;

std::atomic<bool> interrupted{false};

void OnInterrupt(int /*signal*/) { interrupted = true; }

struct Arguments {
    std::string prefix = "zubrel-fleet";
    std::string flash = ZUBREL32_FLASH;
    std::string simulator = ZUBREL32_DEVICESIM;
    int devices = 32;
    int runs = 3;
    int station = 0;     // ports of a station, one unit behind each at one address; 0: none
    int quietPorts = 0;  // ports with no device behind them, for `list`; 0: none
    int lonePorts = 0;   // ports of a station with one unit behind one of them; 0: none
    int loneLan = 0;     // the LAN (1: eth0's) the lone unit is behind
};

// Returns the exit status to end with, or -1 to go on.
int Parse(int argc, char** argv, Arguments& out) {
    CLI::App app{
        "Times zubrel32-flash programming every simulated device at once against one "
        "alone (run it through bench/fleet/run.sh, as root)",
        "zubrel32-fleet-bench"};
    app.add_option("--devices", out.devices, "Simulated devices on the LAN")
        ->check(CLI::Range(1, NamespaceLan::kMostDevices));
    app.add_option("--runs", out.runs, "Pairs of runs")->check(CLI::Range(1, 50));
    app.add_option("--station", out.station,
                   "A station of this many ports, one unit at one address behind each")
        ->check(CLI::Range(2, 8));
    app.add_option("--quiet-ports", out.quietPorts,
                   "Time `list` through this many ports with no device behind them")
        ->check(CLI::Range(2, 8));
    app.add_option("--lone-unit", out.lonePorts,
                   "A station of this many ports: a lone unit behind the last against one "
                   "behind the first")
        ->check(CLI::Range(2, 8));
    app.add_option("--flash", out.flash, "The zubrel32-flash to time");
    app.add_option("--simulator", out.simulator, "The device simulator");
    app.add_option("--prefix", out.prefix, "Prefix of the namespaces' names");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : 2;
    }
    return -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One run of zubrel32-flash, taken apart by the moments its JSON events arrived.
struct Phases {
    double wall = 0;
    double discovery = 0;  // start of the process to the first answer printed
    double pause = 0;      // first answer to the first session's start: the login pause
    double sessions = 0;   // first session's start to the last result
    double slowest = 0;    // the longest session, as the program timed it
    double exit = 0;       // last result to the process reaped
    long peakKiB = 0;
    int threads = 0;
};

// The phases of a run, or why the run does not count.
std::string Analyse(const CapturedRun& run, std::size_t answers, std::size_t sessions,
                    Phases& phases) {
    if (run.status != 0) {
        return "exit status " + std::to_string(run.status) + ": " + run.err + run.out;
    }
    std::size_t answered = 0;
    std::size_t succeeded = 0;
    Clock::time_point firstAnswer{};
    Clock::time_point firstStart{};
    Clock::time_point lastResult{};
    for (const CapturedRun::Line& line : run.lines) {
        const Json event = Json::parse(line.text, nullptr, false);
        if (!event.is_object()) return "not a JSON line: " + line.text;
        const std::string name = event.value("event", "");
        if (name == "answer" && answered++ == 0) firstAnswer = line.arrived;
        if (name == "start" && firstStart == Clock::time_point{}) firstStart = line.arrived;
        if (name == "result") {
            lastResult = line.arrived;
            if (event.value("outcome", "") == "succeeded") ++succeeded;
            phases.slowest = std::max(phases.slowest, event.value("seconds", 0.0));
        }
    }
    if (answered != answers || succeeded != sessions) {
        return std::to_string(answered) + " answers and " + std::to_string(succeeded) +
               " sessions that succeeded: " + run.out;
    }
    phases.wall = run.Seconds();
    phases.discovery = SecondsBetween(run.started, firstAnswer);
    phases.pause = SecondsBetween(firstAnswer, firstStart);
    phases.sessions = SecondsBetween(firstStart, lastResult);
    phases.exit = SecondsBetween(lastResult, run.ended);
    phases.peakKiB = run.peakResidentKiB;
    phases.threads = run.mostThreads;
    return {};
}

zubrel::e2e::LanLayout LayoutOf(const Arguments& arguments) {
    zubrel::e2e::LanLayout layout{arguments.devices};
    const int ports = arguments.station > 0   ? arguments.station
                      : arguments.lonePorts > 0 ? arguments.lonePorts
                                                : arguments.quietPorts;
    if (ports > 0) {
        layout.devices = arguments.station > 0 ? 1 : 0;
        layout.ports = zubrel::e2e::ToolPorts::PortPerLan;
        layout.lans = ports;
        layout.devicesOnOtherLans = layout.devices;
    }
    return layout;
}

class Fleet {
public:
    explicit Fleet(const Arguments& arguments)
        : arguments_(arguments),
          lan_((NamespaceLan::RemoveLeftovers(arguments.prefix), arguments.prefix),
               LayoutOf(arguments)),
          image_(zubrel::testing::MakeImage(kImageBytes, 7)),
          expected_(zubrel::testing::ExpectedPayload(image_)),
          imagePath_(folder_.Write("fleet.BIN", image_)) {}

    // Empty, or why the LAN or a simulator could not be started.
    std::string Start() {
        if (arguments_.loneLan > 0) {
            lan_.AddDevice(arguments_.loneLan, NamespaceLan::DeviceAddress(1));
        }
        if (!lan_.Ok()) return lan_.Error();
        for (int device = 1; device <= lan_.Devices(); ++device) {
            devices_.push_back(std::make_unique<SimulatedDevice>(
                arguments_.simulator, folder_.File(""), "dev" + std::to_string(device)));
            if (!devices_.back()->Start(lan_.DeviceNamespace(device), {"--delay-ms", "1"})) {
                return "the simulator of dev" + std::to_string(device) +
                       " did not start: " + devices_.back()->Log();
            }
        }
        return {};
    }

    // zubrel32-flash in the tool host, every device answering; `all` programs each of them,
    // otherwise the first alone. Empty, or why the run does not count.
    std::string Program(bool all, Phases& phases) {
        std::vector<std::string> argv = {
            "ip", "netns", "exec", lan_.ToolNamespace(), arguments_.flash, "program", imagePath_};
        if (all) {
            argv.insert(argv.end(), {"--all", "--yes"});
        } else if (arguments_.loneLan > 0) {
            // The one unit: no option, the choice of its port is what is timed.
        } else if (arguments_.station > 0) {
            // Every unit shares the address: the port names the one.
            argv.insert(argv.end(), {"--interface", "eth0"});
        } else {
            argv.insert(argv.end(), {"--target", NamespaceLan::DeviceAddress(1)});
        }
        argv.emplace_back("--json");
        const CapturedRun run = CapturedRun::Of(argv, std::chrono::seconds(120));
        const std::size_t devices = devices_.size();
        const std::size_t answers = all || arguments_.station == 0 ? devices : 1;
        std::string why = Analyse(run, answers, all ? devices : 1, phases);
        if (!why.empty()) return why;
        for (std::size_t i = 0; i < (all ? devices : 1); ++i) {
            if (devices_[i]->Payload() != expected_) {
                return "dev" + std::to_string(i + 1) + " does not hold the image's payload";
            }
        }
        return {};
    }

private:
    const Arguments& arguments_;
    zubrel::testing::TempDir folder_;
    NamespaceLan lan_;
    std::vector<std::uint8_t> image_;
    std::vector<std::uint8_t> expected_;
    std::string imagePath_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;

public:
    // `list` in the tool host, which no device answers: its wall time, or -1 when it did not
    // end as it must (exit 4).
    double QuietList() {
        const CapturedRun run =
            CapturedRun::Of({"ip", "netns", "exec", lan_.ToolNamespace(), arguments_.flash, "list"},
                            std::chrono::seconds(30));
        return run.status == 4 ? run.Seconds() : -1;
    }
};

// Discovery with no device behind any of the ports: the probe goes out through each from a
// socket of its own, and one second of silence ends the listening for all of them at once.
int QuietPorts(const Arguments& arguments, Fleet& fleet) {
    std::printf(
        "zubrel32-flash list through %d ports, no device behind any: a warm-up, then %d "
        "run(s)\n",
        arguments.quietPorts, arguments.runs);
    std::vector<double> walls;
    for (int run = 0; run <= arguments.runs && !interrupted; ++run) {
        const double wall = fleet.QuietList();
        if (wall < 0) {
            std::fprintf(stderr, "zubrel32-fleet-bench: list did not exit 4\n");
            return 1;
        }
        if (run > 0) walls.push_back(wall);
    }
    if (interrupted) return 130;
    const auto [fastest, slowest] = std::minmax_element(walls.begin(), walls.end());
    std::printf(
        "discovery with no device over %d interfaces: %.3f s (median of %zu, %.3f-%.3f); "
        "at most 1.05 s\n",
        arguments.quietPorts, Median(walls), walls.size(), *fastest, *slowest);
    return 0;
}

// A lone unit behind the last of a station's ports against one behind the first: the routing
// table leads to the first port, and the session must leave through the unit's own.
int LoneUnit(Arguments arguments, Fleet& first) {
    arguments.loneLan = arguments.lonePorts;
    Fleet last(arguments);
    if (const std::string problem = last.Start(); !problem.empty()) {
        std::fprintf(stderr, "zubrel32-fleet-bench: %s\n", problem.c_str());
        return 1;
    }
    std::printf(
        "zubrel32-flash program, no option: a station of %d ports at one subnet, a lone unit "
        "behind eth%d against a lone unit behind eth0; a warm-up, then %d pair(s) of runs\n",
        arguments.lonePorts, arguments.lonePorts - 1, arguments.runs);
    std::fflush(stdout);
    std::vector<double> ratios;
    std::vector<double> firstWalls;
    std::vector<double> lastWalls;
    for (int run = 0; run <= arguments.runs && !interrupted; ++run) {
        Phases behindFirst;
        Phases behindLast;
        std::string problem = first.Program(false, behindFirst);
        if (problem.empty() && !interrupted) problem = last.Program(false, behindLast);
        if (interrupted) break;
        if (!problem.empty()) {
            std::fprintf(stderr, "zubrel32-fleet-bench: a run failed: %s\n", problem.c_str());
            return 1;
        }
        if (run == 0) continue;
        firstWalls.push_back(behindFirst.wall);
        lastWalls.push_back(behindLast.wall);
        ratios.push_back(behindLast.wall / behindFirst.wall);
    }
    if (interrupted) return 130;
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("behind eth0: %.3f s, behind eth%d: %.3f s (medians)\n", Median(firstWalls),
                arguments.lonePorts - 1, Median(lastWalls));
    std::printf(
        "lone unit behind the last port / behind the first: %.3f (median of %zu pair(s), "
        "%.3f-%.3f); at most 1.05\n",
        Median(ratios), ratios.size(), *lowest, *highest);
    return 0;
}

template <typename Field>
double MedianOf(const std::vector<Phases>& runs, Field field) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Phases& phases : runs) values.push_back(static_cast<double>(phases.*field));
    return Median(values);
}

void PrintRow(const char* what, const std::vector<Phases>& one, const std::vector<Phases>& all,
              double Phases::*field) {
    std::printf("  %-34s %8.3f s %9.3f s\n", what, MedianOf(one, field), MedianOf(all, field));
}

int Run(int argc, char** argv) {
    Arguments arguments;
    if (const int status = Parse(argc, argv, arguments); status >= 0) return status;
    const std::string why = NamespaceLan::WhyUnavailable();
    if (!why.empty()) {
        std::fprintf(stderr, "zubrel32-fleet-bench: %s\n", why.c_str());
        return 1;
    }
    // Ctrl+C ends the run in progress, then the LAN is removed on the way out.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The simulated devices expect the factory password.
    ::unsetenv("ZUBREL32_PASSWORD");
    ::setenv("XDG_CONFIG_HOME", "/nonexistent", 1);

    if (arguments.lonePorts > 0) arguments.loneLan = 1;
    Fleet fleet(arguments);
    if (const std::string problem = fleet.Start(); !problem.empty()) {
        std::fprintf(stderr, "zubrel32-fleet-bench: %s\n", problem.c_str());
        return 1;
    }
    if (arguments.quietPorts > 0) return QuietPorts(arguments, fleet);
    if (arguments.lonePorts > 0) return LoneUnit(arguments, fleet);
    if (arguments.station > 0) arguments.devices = arguments.station;
    if (arguments.station > 0) {
        std::printf(
            "zubrel32-flash program: a station of %d ports, one unit behind each, all at %s, "
            "answering after 1 ms, a %zu-byte image; a warm-up, then %d pair(s) of runs: the "
            "unit behind eth0 alone (--interface eth0), then all at once (--all --yes)\n",
            arguments.station, NamespaceLan::DeviceAddress(1).c_str(), kImageBytes, arguments.runs);
    } else {
        std::printf(
            "zubrel32-flash program: %d simulated devices answering after 1 ms, a %zu-byte "
            "image; a warm-up, then %d pair(s) of runs: one device alone, then all at once\n",
            arguments.devices, kImageBytes, arguments.runs);
    }
    std::fflush(stdout);

    std::vector<Phases> one;
    std::vector<Phases> all;
    std::vector<double> ratios;
    for (int run = 0; run <= arguments.runs && !interrupted; ++run) {
        Phases alone;
        Phases fleetRun;
        std::string problem = fleet.Program(false, alone);
        if (problem.empty() && !interrupted) problem = fleet.Program(true, fleetRun);
        if (interrupted) break;
        if (!problem.empty()) {
            std::fprintf(stderr, "zubrel32-fleet-bench: a run failed: %s\n", problem.c_str());
            return 1;
        }
        if (run == 0) continue;  // the warm-up
        one.push_back(alone);
        all.push_back(fleetRun);
        ratios.push_back(fleetRun.wall / alone.wall);
    }
    if (interrupted) {
        std::fprintf(stderr, "zubrel32-fleet-bench: interrupted\n");
        return 130;
    }

    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("\nmedians                               one device %7d devices\n",
                arguments.devices);
    PrintRow("wall time", one, all, &Phases::wall);
    PrintRow("discovery (to the answers)", one, all, &Phases::discovery);
    PrintRow("login pause (to the first start)", one, all, &Phases::pause);
    PrintRow("sessions (to the last result)", one, all, &Phases::sessions);
    PrintRow("  the slowest session", one, all, &Phases::slowest);
    PrintRow("exit (after the last result)", one, all, &Phases::exit);
    long peakOne = 0;
    long peakAll = 0;
    int threadsOne = 0;
    int threadsAll = 0;
    for (std::size_t i = 0; i < one.size(); ++i) {
        peakOne = std::max(peakOne, one[i].peakKiB);
        peakAll = std::max(peakAll, all[i].peakKiB);
        threadsOne = std::max(threadsOne, one[i].threads);
        threadsAll = std::max(threadsAll, all[i].threads);
    }
    std::printf("  %-34s %6.1f MiB %7.1f MiB\n", "peak resident memory",
                static_cast<double>(peakOne) / 1024, static_cast<double>(peakAll) / 1024);
    std::printf("  %-34s %8d   %9d\n", "threads at most", threadsOne, threadsAll);
    const double oneAfterAnother =
        MedianOf(one, &Phases::wall) + (arguments.devices - 1) * MedianOf(one, &Phases::slowest);
    std::printf(
        "\n%d devices at once / one device: %.3f (median of %zu pair(s), %.3f-%.3f); "
        "at most 1.15\n",
        arguments.devices, Median(ratios), ratios.size(), *lowest, *highest);
    std::printf("(one device after another would take about %.1f s: %.1f times one device)\n",
                oneAfterAnother, oneAfterAnother / MedianOf(one, &Phases::wall));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        // The LAN's destructor has run on the way out.
        std::fprintf(stderr, "zubrel32-fleet-bench: %s\n", error.what());
        return 1;
    }
}
