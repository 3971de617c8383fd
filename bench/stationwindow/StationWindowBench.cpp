// Station window benchmark. On a station of 8 ports with a unit behind each, all at one address
// (a namespace LAN this program builds and removes): how long zubrel32-station --start takes to
// flash the 8 units, against zubrel32-flash station --units 8 on the same units; the window's
// CPU with 8 and with 32 empty ports; and how long the window takes to be shown. Needs root for
// all but the last; bench/stationwindow/run.sh runs it on a virtual X server.
//   zubrel32-station-window-bench [--runs N] [--idle-seconds S]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CStationWindow.h"
#include "CapturedRun.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "qtcommon/QtFileChooser.h"
#include "stationwindow/EngineHost.h"
#include "support/TempDir.h"

// Times the station window against the command-line station and checks three targets. main first
// starts this same executable ten times as a child, which builds the window, reports the moment of
// its first paint through a pipe and quits. Where namespaces can be made, it then builds a Station
// with a unit behind each port and alternates Command and Window on it, and after that an empty
// Station for the CPU figure. Command, Window and ShownMs give -1 for a run that failed. The exit
// status is 0 only when each target that was measured has been met.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zubrel::e2e::NamespaceLan;

constexpr int kPorts = 8;
constexpr int kMostPorts = 32;
constexpr double kRatioTarget = 1.05;
constexpr double kIdleTargetPercent = 1.0;
constexpr double kShownTargetMs = 300.0;
constexpr char kPrefix[] = "zubrel-stwinbench";

// CLOCK_MONOTONIC is one clock for the whole system, so a value read in the child can be
// subtracted from one read in the parent.
std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Needs at least one value. An even count gives the upper of the two middle values, not their
// mean: of 10 values, index 5, the sixth smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<std::string> PortArguments(int ports = kPorts) {
    std::vector<std::string> arguments;
    for (int port = 0; port < ports; ++port) {
        arguments.push_back("--interface");
        arguments.push_back("eth" + std::to_string(port));
    }
    return arguments;
}

// Reads the whole record again on each call, while the station may still be writing it. A file
// that is not there yet counts as 0.
int SucceededUnits(const std::string& record) {
    std::ifstream in(record);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // With exceptions off, a half-written last line parses to a discarded value, which is no
        // object; it is counted on a later call, once it is complete.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.value("event", "") == "unit" &&
            json.value("outcome", "") == "succeeded") {
            ++count;
        }
    }
    return count;
}

// Searches PATH for the program and passes on this process's environment, including what main and
// Station have set in it. The caller must reap the pid; -1 means nothing was started. `ip netns
// exec` replaces itself with the program it is given, so the pid is then that program's own.
pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

void EndAndReap(pid_t pid) {
    ::kill(pid, SIGTERM);
    // waitpid gives 0 while the process still runs, so it has up to 600 x 50 ms = 30 s to end
    // after SIGTERM before SIGKILL follows.
    for (int i = 0; i < 600 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// User and system CPU of a process so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. An unreadable file leaves the text empty and gives -1.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string field;
    // Starting two past the ')' skips the space too: "12 (a b) S 1" gives "S" as field 0 and "1"
    // as field 1. The loop runs one step past the end so that the last field is also stored.
    for (std::size_t at = close + 2; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[at];
        }
    }
    // Fields from the state on: utime and stime are the 12th and 13th.
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / sysconf(_SC_CLK_TCK);
}

// The share of one core zubrel32-station takes over `seconds` once started and settled, in
// `netns`, watching `ports` ports eth0 ...
double WindowIdlePercent(const std::string& netns, int ports, const std::string& image,
                         const std::string& record, int seconds) {
    std::vector<std::string> argv = {"ip",  "netns",    "exec", netns,    ZUBREL32_STATION,
                                     image, "--record", record, "--start"};
    const std::vector<std::string> named = PortArguments(ports);
    argv.insert(argv.end(), named.begin(), named.end());
    const pid_t pid = Spawn(argv);
    if (pid < 0) return -1;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // started and settled
    const double before = CpuSeconds(pid);
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = CpuSeconds(pid) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    const bool ran = ::waitpid(pid, nullptr, WNOHANG) == 0;
    // A station that did not start (a port missing) would idle on its choosing page instead,
    // without taking its record's lock.
    const bool started = std::ifstream(record + ".lock").good();
    EndAndReap(pid);
    if (!started) {
        std::fprintf(stderr, "zubrel32-station did not start its station on %d ports\n", ports);
        return -1;
    }
    return ran && before >= 0 ? 100.0 * used / wall : -1;
}

// A tool host with `count` ports that are up, with a link and nothing behind them: each a cable
// to a namespace where nothing answers. More than a namespace LAN holds, as a 32-port station.
class EmptyPorts {
public:
    explicit EmptyPorts(int count)
        : tool_(Name("tool")),
          far_(Name("far")),
          image_(folder_.Write("station.BIN", zubrel::testing::MakeImage(1040 + 256 * 256, 5))) {
        ::setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
        ok_ = Ip({"netns", "add", tool_}) && Ip({"netns", "add", far_}) &&
              Ip({"-n", tool_, "link", "set", "lo", "up"});
        for (int port = 0; ok_ && port < count; ++port) {
            const std::string name = "eth" + std::to_string(port);
            ok_ = Ip({"-n", tool_, "link", "add", name, "type", "veth", "peer", "name", name,
                      "netns", far_}) &&
                  Ip({"-n", tool_, "addr", "add", "198.19." + std::to_string(port) + ".1/24", "brd",
                      "+", "dev", name}) &&
                  Ip({"-n", tool_, "link", "set", name, "up"}) &&
                  Ip({"-n", far_, "link", "set", name, "up"});
        }
    }
    ~EmptyPorts() {
        for (const std::string& name : {tool_, far_}) Ip({"netns", "del", name});
    }

    bool Ok() const { return ok_; }
    double IdlePercent(int ports, int seconds) {
        return WindowIdlePercent(tool_, ports, image_, folder_.File("idle.jsonl"), seconds);
    }

private:
    static std::string Name(const char* what) {
        return std::string(kPrefix) + "-" + std::to_string(::getpid()) + "-empty-" + what;
    }
    static bool Ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return zubrel::e2e::Subprocess::Run(argv) == 0;
    }

    zubrel::testing::TempDir folder_;
    std::string tool_;
    std::string far_;
    std::string image_;
    bool ok_ = false;
};

class Station {
public:
    // The comma expression makes RemoveLeftovers run before the LAN is built under the same
    // prefix. The environment set here is process-wide and reaches the programs started later,
    // which thus look for their settings under the temporary folder instead of the user's own.
    explicit Station(int unitsPerPort)
        : lan_((NamespaceLan::RemoveLeftovers(kPrefix), kPrefix), Layout(unitsPerPort)),
          image_(zubrel::testing::MakeImage(1040 + 256 * 256, 5)),
          imagePath_(folder_.Write("station.BIN", image_)) {
        ::setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
        ::unsetenv("ZUBREL32_PASSWORD");
    }

    // Must succeed before Command, Window or IdlePercent is called. Empty means ready; otherwise
    // it is what main prints as the problem. Units are numbered from 1, and a LAN without devices
    // starts no simulator.
    std::string Start() {
        if (!lan_.Ok()) return lan_.Error();
        for (int unit = 1; unit <= lan_.Devices(); ++unit) {
            units_.push_back(std::make_unique<zubrel::e2e::SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder_.File(""), "unit" + std::to_string(unit)));
            if (!units_.back()->Start(lan_.DeviceNamespace(unit), {})) return "a simulator";
        }
        return {};
    }

    // zubrel32-flash station --units 8: seconds from start to its exit.
    double Command(int run) {
        std::vector<std::string> argv = {"ip",
                                         "netns",
                                         "exec",
                                         lan_.ToolNamespace(),
                                         ZUBREL32_FLASH,
                                         "station",
                                         imagePath_,
                                         "--units",
                                         std::to_string(kPorts),
                                         "--json",
                                         "--record",
                                         Record("command", run)};
        const std::vector<std::string> ports = PortArguments();
        argv.insert(argv.end(), ports.begin(), ports.end());
        const auto result = zubrel::e2e::CapturedRun::Of(argv, std::chrono::seconds(120));
        // The time of a failed run would say nothing about flashing, so it becomes -1 and main
        // stops there.
        if (result.status != 0) {
            std::fprintf(stderr, "zubrel32-flash station: status %d\n%s", result.status,
                         result.err.c_str());
            return -1;
        }
        return result.Seconds();
    }

    // zubrel32-station --start: seconds from start to the 8th unit's end in its record.
    double Window(int run) {
        const std::string record = Record("window", run);
        std::vector<std::string> argv = {
            "ip",       "netns", "exec",   lan_.ToolNamespace(), ZUBREL32_STATION, imagePath_,
            "--record", record,  "--start"};
        const std::vector<std::string> ports = PortArguments();
        argv.insert(argv.end(), ports.begin(), ports.end());
        // Taken before the spawn, so that the program's own start counts here as it does in
        // Command.
        const Clock::time_point started = Clock::now();
        const pid_t pid = Spawn(argv);
        if (pid < 0) return -1;
        double seconds = -1;
        while (Clock::now() - started < std::chrono::seconds(120)) {
            // The window is not expected to exit when the units are done, so the end is read from
            // its record. If 120 s pass first, seconds stays -1 and the process is still ended
            // below.
            if (SucceededUnits(record) >= kPorts) {
                seconds = std::chrono::duration<double>(Clock::now() - started).count();
                break;
            }
            // The window ended by itself before all units succeeded. This waitpid has already
            // reaped it, so EndAndReap must not be called for the pid any more.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
            // The pause between two looks at the record can make the measured time up to about 5
            // ms too long.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EndAndReap(pid);
        return seconds;
    }

    // The window's share of one core over `seconds`, watching 8 empty ports.
    double IdlePercent(int seconds) {
        return WindowIdlePercent(lan_.ToolNamespace(), kPorts, imagePath_, Record("idle", 0),
                                 seconds);
    }

private:
    // The count goes in twice, once as the layout's first field and once for the other LANs, so
    // that the ports are alike: 1 puts a unit behind each of the 8, 0 leaves them empty.
    static zubrel::e2e::LanLayout Layout(int unitsPerPort) {
        zubrel::e2e::LanLayout layout{unitsPerPort};
        layout.ports = zubrel::e2e::ToolPorts::PortPerLan;
        layout.lans = kPorts;
        layout.devicesOnOtherLans = unitsPerPort;
        return layout;
    }
    // The run number gives each run a file of its own, such as window-2.jsonl. SucceededUnits
    // relies on this: units from an earlier run in the same file would end the wait too soon.
    std::string Record(const char* what, int run) const {
        return folder_.File(std::string(what) + "-" + std::to_string(run) + ".jsonl");
    }

    // Members are destroyed from the last to the first: the simulators go before the LAN whose
    // namespaces they run in, and the folder with their files goes last. imagePath_ is written
    // from image_, so it must stay declared after it.
    zubrel::testing::TempDir folder_;
    NamespaceLan lan_;
    std::vector<std::uint8_t> image_;
    std::string imagePath_;
    std::vector<std::unique_ptr<zubrel::e2e::SimulatedDevice>> units_;
};

// The child of the shown figure: the window as main builds it, reporting its first paint.
class FirstPaint final : public QObject {
protected:
    // Installed on the application, this sees the events of every object in it, so the object name
    // picks out the window. The event is passed on unchanged.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!reported_ && event->type() == QEvent::Paint &&
            watched->objectName() == QLatin1String("StationWindow")) {
            reported_ = true;
            // The filter runs before the window handles its paint. A zero timer fires only once
            // control is back in the event loop, so the reported time includes the drawing.
            QTimer::singleShot(0, [] {
                std::printf("shown %lld\n", static_cast<long long>(MonotonicNs()));
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool reported_ = false;
};

int ShownChild(char* program) {
    // QApplication keeps a reference to argc and to the argv array, so both must outlive it. The
    // list is built anew without --child-shown.
    int argc = 1;
    char* argv[] = {program, nullptr};
    QApplication application(argc, argv);
    FirstPaint reporter;
    // Must come before the window is shown, or its first paint could be missed.
    application.installEventFilter(&reporter);
    zubrel::stationwindow::EngineHost host;
    zubrel::stationwindow::StationConsole console(host, "");
    QtFileChooser chooser;
    CStationWindow window(console, chooser);
    window.Begin(console.Begin({}));
    window.show();
    return application.exec();
}

// Milliseconds from just before the fork to the child's report, so loading the executable and
// starting Qt are included. -1 when the child reported nothing.
double ShownMs() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const std::int64_t start = MonotonicNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execl("/proc/self/exe", "zubrel32-station-window-bench", "--child-shown", nullptr);
        // Reached only when exec fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the parent finds no "shown " in the output.
        _exit(127);
    }
    ::close(pipeFds[1]);
    // Read until end of file, which can come only because the parent has closed its own write end;
    // the child's exit closes the other.
    std::string output;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, got);
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    const std::size_t at = output.find("shown ");
    if (at == std::string::npos) return -1;
    // Skips the 6 characters of "shown ". A start of 5000000000 and a report of 5180000000 give
    // 180.0 ms.
    return static_cast<double>(std::strtoll(output.c_str() + at + 6, nullptr, 10) - start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child-shown") == 0) return ShownChild(argv[0]);
    int runs = 3;
    int idleSeconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
    }
    if (std::getenv("DISPLAY") == nullptr && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    bool met = true;

    std::vector<double> shown;
    for (int i = 0; i < 10; ++i) shown.push_back(ShownMs());
    const double shownMedian = Median(shown);
    std::printf(
        "platform %s: the station window shown after %.1f ms (median of 10; target %.0f ms)\n",
        platform != nullptr ? platform : "xcb", shownMedian, kShownTargetMs);
    met = met && shownMedian >= 0 && shownMedian <= kShownTargetMs;

    const std::string why = NamespaceLan::WhyUnavailable();
    if (!why.empty()) {
        std::printf("station figures skipped: %s\n", why.c_str());
        return met ? 0 : 1;
    }
    {
        Station station(1);
        if (const std::string problem = station.Start(); !problem.empty()) {
            std::fprintf(stderr, "cannot build the station: %s\n", problem.c_str());
            return 1;
        }
        std::vector<double> command;
        std::vector<double> window;
        for (int run = 0; run < runs; ++run) {
            command.push_back(station.Command(run));
            window.push_back(station.Window(run));
            std::printf("run %d: zubrel32-flash station %.2f s, zubrel32-station %.2f s\n", run + 1,
                        command.back(), window.back());
            if (command.back() < 0 || window.back() < 0) return 1;
        }
        const double ratio = Median(window) / Median(command);
        std::printf(
            "%d ports, %d units at once: zubrel32-station %.2f s against zubrel32-flash station "
            "--units %d %.2f s (medians of %d): %.3f times (target at most %.2f)\n",
            kPorts, kPorts, Median(window), kPorts, Median(command), runs, ratio, kRatioTarget);
        met = met && ratio <= kRatioTarget;
    }
    {
        Station empty(0);
        if (const std::string problem = empty.Start(); !problem.empty()) {
            std::fprintf(stderr, "cannot build the station: %s\n", problem.c_str());
            return 1;
        }
        const double idle = empty.IdlePercent(idleSeconds);
        std::printf(
            "%d empty ports: zubrel32-station uses %.2f%% of one core over %d s (target at "
            "most %.0f%%)\n",
            kPorts, idle, idleSeconds, kIdleTargetPercent);
        met = met && idle >= 0 && idle <= kIdleTargetPercent;
    }
    {
        NamespaceLan::RemoveLeftovers(kPrefix);
        EmptyPorts empty(kMostPorts);
        if (!empty.Ok()) {
            std::fprintf(stderr, "cannot build %d empty ports\n", kMostPorts);
            return 1;
        }
        const double idle = empty.IdlePercent(kMostPorts, idleSeconds);
        std::printf(
            "%d empty ports: zubrel32-station uses %.2f%% of one core over %d s (target at "
            "most %.0f%%)\n",
            kMostPorts, idle, idleSeconds, kIdleTargetPercent);
        met = met && idle >= 0 && idle <= kIdleTargetPercent;
    }
    std::printf(met ? "all targets met\n" : "a target missed\n");
    return met ? 0 : 1;
}
