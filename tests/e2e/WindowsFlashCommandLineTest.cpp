// zubrel32-flash.exe, the Windows build, run under Wine inside the tool host of a namespace LAN
// against simulated devices: the same probe, sessions, exit statuses and JSON Lines as the Linux
// program. Each LAN gets a wineserver of its own inside its tool host (WineInNamespace.h).
//
// Needs root and the Windows build: ZUBREL32_WINDOWS_FLASH names the .exe (scripts/test.sh sets
// it after scripts/build-windows.sh). Skips with one line otherwise; under CI, not being root
// is a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "WineInNamespace.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::CapturedRun;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::Subprocess;
using zubrel::e2e::ToolPorts;
using zubrel::e2e::ToolRoute;
using zubrel::e2e::Setting;
using zubrel::e2e::WindowsPath;
using zubrel::e2e::WineServerInNamespace;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;
using zubrel::e2e::Events;
using zubrel::e2e::EventsFor;
using zubrel::e2e::Json;
using zubrel::e2e::JsonLines;
using zubrel::e2e::Names;

constexpr char kPrefix[] = "zubrel-win";

std::string Address(int device) { return NamespaceLan::DeviceAddress(device); }

// answer, start, progress..., result.
void ExpectWholeSession(const Events& mine, const std::string& outcome) {
    const std::vector<std::string> names = Names(mine);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names.front(), "answer");
    EXPECT_EQ(names[1], "start");
    EXPECT_EQ(names.back(), "result");
    EXPECT_TRUE(std::all_of(names.begin() + 2, names.end() - 1,
                            [](const std::string& name) { return name == "progress"; }));
    EXPECT_EQ(mine.back()["outcome"], outcome);
}

// Ctrl+C as Wine passes it on: SIGINT to the Wine process becomes the console's Ctrl+C event.
// The first press once a session has started; with `twice`, the second once the program said
// it took the first.
CapturedRun::Watch PressCtrlC(bool twice, int* presses) {
    return [twice, presses](const CapturedRun& soFar, pid_t pid) {
        const bool first =
            *presses == 0 && soFar.out.find("\"event\":\"start\"") != std::string::npos;
        const bool second =
            twice && *presses == 1 && soFar.err.find("interrupted:") != std::string::npos;
        if (first || second) {
            ::kill(pid, SIGINT);
            ++*presses;
        }
    };
}

// One LAN of a layout, its devices and the prefix's server inside its tool host.
class WineLan {
public:
    WineLan(const LanLayout& layout, const TempDir& folder) : folder_(folder) {
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        if (!lan_->Ok()) return;
        for (int device = 1; device <= lan_->Devices(); ++device) {
            devices_.push_back(std::make_unique<SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder_.File(""), "dev" + std::to_string(device)));
        }
        server_ = std::make_unique<WineServerInNamespace>(
            Setting("ZUBREL32_WINEPREFIX", DefaultPrefix()), lan_->ToolNamespace(),
            folder_.File("wineserver.log"));
    }
    ~WineLan() {
        server_.reset();
        devices_.clear();
        lan_.reset();
    }

    static std::string DefaultPrefix() {
        // build-win/cli/zubrel32-flash.exe -> build-win/wineprefix
        return std::filesystem::path(Setting("ZUBREL32_WINDOWS_FLASH"))
                   .parent_path()
                   .parent_path() /
               "wineprefix";
    }

    std::string Problem() const {
        if (!lan_->Ok()) return lan_->Error();
        if (!server_->Started()) return "the wineserver did not start in the tool host";
        return {};
    }

    SimulatedDevice& Device(int device) { return *devices_.at(device - 1); }
    // A further device at `address` behind LAN `lan`'s switch, not started; its number.
    int AddDevice(int lan, const std::string& address) {
        const int device = lan_->AddDevice(lan, address);
        if (device != 0) {
            devices_.push_back(std::make_unique<SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder_.File(""), "dev" + std::to_string(device)));
        }
        return device;
    }
    bool InToolHost(const std::string& command) { return lan_->InToolHost(command); }
    void StartDevice(int device, const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(Device(device).Start(lan_->DeviceNamespace(device), options)) << device;
    }

    // zubrel32-flash.exe under Wine in the tool host, after checking where the server runs;
    // `environment` adds NAME=VALUE settings.
    CapturedRun Flash(const std::vector<std::string>& arguments,
                      const CapturedRun::Watch& watch = {},
                      const std::vector<std::string>& environment = {}) {
        int inside = 0;
        const std::vector<std::string> outside = server_->ServersOutside(&inside);
        EXPECT_TRUE(outside.empty()) << "a wineserver of the prefix runs outside the tool host";
        EXPECT_EQ(inside, 1) << "the tool host's wineserver is not running";
        if (!outside.empty()) return {};
        std::vector<std::string> argv = {
            "ip",
            "netns",
            "exec",
            lan_->ToolNamespace(),
            "env",
            "WINEPREFIX=" + Setting("ZUBREL32_WINEPREFIX", DefaultPrefix()),
            "WINEDEBUG=-all",
            "LANG=C.UTF-8"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(WineServerInNamespace::Wine());
        argv.push_back(Setting("ZUBREL32_WINDOWS_FLASH"));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CapturedRun run = CapturedRun::Of(argv, std::chrono::seconds(60), watch);
        EXPECT_NE(run.status, -1) << "zubrel32-flash.exe did not start, died or overran";
        if (::testing::Test::HasFailure()) {
            std::printf("exit status %d\n--- standard output:\n%s--- standard error:\n%s",
                        run.status, run.out.c_str(), run.err.c_str());
        }
        return run;
    }

private:
    const TempDir& folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    std::unique_ptr<WineServerInNamespace> server_;
};

class WindowsFlashCommandLineTest : public ::testing::Test {
protected:
    // Empty when the test can run, else why not.
    static std::string WhyNot() {
        const std::string exe = Setting("ZUBREL32_WINDOWS_FLASH");
        if (::access(exe.c_str(), R_OK) != 0) return exe + " is missing";
        if (::access(WineServerInNamespace::Wine().c_str(), X_OK) != 0) {
            return WineServerInNamespace::Wine() + " is missing (Debian: wine64)";
        }
        return NamespaceLan::WhyUnavailable();
    }

    void SetUp() override {
        // The main test stage has no Windows build; the Windows stage names it.
        if (Setting("ZUBREL32_WINDOWS_FLASH").empty()) {
            GTEST_SKIP() << "Windows end-to-end tests skipped: ZUBREL32_WINDOWS_FLASH does not "
                            "name zubrel32-flash.exe (scripts/build-windows.sh builds it)";
        }
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI("Windows end-to-end tests", WhyNot());
        // The devices expect the factory password.
        ::unsetenv("ZUBREL32_PASSWORD");
        NamespaceLan::RemoveLeftovers(kPrefix);
    }

    std::unique_ptr<WineLan> MakeLan(const LanLayout& layout) {
        auto lan = std::make_unique<WineLan>(layout, folder_);
        EXPECT_EQ(lan->Problem(), "");
        return lan;
    }

    std::string WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        return WindowsPath(folder_.Write(name, bytes));
    }

    TempDir folder_;
};

TEST_F(WindowsFlashCommandLineTest, onTheTidyLanListsInspectsProgramsTakesCtrlCAndRefusesBadInput) {
    const auto lan = MakeLan(LanLayout{5});
    if (HasFailure()) return;

    // list: every device once, with the interface its answer came in on.
    for (int device = 1; device <= 3; ++device) lan->StartDevice(device);
    {
        const CapturedRun run = lan->Flash({"list", "--json"});
        EXPECT_EQ(run.status, 0);
        std::set<std::string> answered;
        for (const Json& event : JsonLines(run)) {
            EXPECT_EQ(event["event"], "answer");
            EXPECT_FALSE(event.value("interface", "").empty()) << event.dump();
            answered.insert(event["address"].get<std::string>());
        }
        EXPECT_EQ(answered, (std::set<std::string>{Address(1), Address(2), Address(3)}));
        const CapturedRun text = lan->Flash({"list"});
        EXPECT_EQ(text.status, 0);
        ASSERT_FALSE(text.lines.empty());
        EXPECT_EQ(text.lines.back().text, "3 devices");
        EXPECT_EQ(text.out.find('\r'), std::string::npos);
    }
    for (int device = 1; device <= 3; ++device) lan->Device(device).Forget();

    // inspect, of an image whose name is in two scripts beside Latin.
    const std::vector<std::uint8_t> image = MakeImage(10000, 5);
    const std::string wideName = "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB0-"
                                 "\xE5\x9B\xBA\xE4\xBB\xB6.BIN";
    const std::string imagePath = WriteImage(wideName, image);
    {
        const CapturedRun run = lan->Flash({"inspect", imagePath, "--json"});
        EXPECT_EQ(run.status, 0);
        const Events events = JsonLines(run);
        ASSERT_EQ(events.size(), 1u) << run.out;
        EXPECT_EQ(events[0]["event"], "image");
    }

    // program one device: the payload byte for byte, each step in order.
    lan->StartDevice(1);
    {
        const CapturedRun run =
            lan->Flash({"program", imagePath, "--target", Address(1), "--json"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const Events events = JsonLines(run);
        ExpectWholeSession(events, "succeeded");
        EXPECT_EQ(events.back()["text"], "Succeed !!");
        EXPECT_EQ(lan->Device(1).Payload(), ExpectedPayload(image));
    }
    lan->Device(1).Forget();

    // Four at once, one refusing its fourth block.
    const std::vector<std::uint8_t> small = MakeImage(2000, 8);
    lan->StartDevice(1);
    lan->StartDevice(2, {"--answer-at", "3:+"});
    lan->StartDevice(3);
    lan->StartDevice(4);
    {
        const CapturedRun run = lan->Flash(
            {"program", WriteImage("four.BIN", small), "--all", "--yes", "--json"});
        EXPECT_EQ(run.status, 1);
        const Events events = JsonLines(run);
        for (int device = 1; device <= 4; ++device) {
            SCOPED_TRACE("dev" + std::to_string(device));
            const Events mine = EventsFor(events, Address(device));
            ExpectWholeSession(mine, device == 2 ? "incorrect-rom" : "succeeded");
            if (device == 2) {
                EXPECT_EQ(mine.back()["text"], "Incorrect ROM for this product!!");
                EXPECT_FALSE(lan->Device(device).HasPayload());
            } else {
                EXPECT_EQ(lan->Device(device).Payload(), ExpectedPayload(small));
            }
        }
    }
    for (int device = 1; device <= 4; ++device) lan->Device(device).Forget();

    // Ctrl+C once: the running session finishes byte for byte; twice: it is closed at once.
    // Either way the exit status is 130. 39 blocks answered 25 ms late: a second of transfer.
    lan->StartDevice(1, {"--delay-ms", "25"});
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "twice" : "once");
        int presses = 0;
        const CapturedRun run =
            lan->Flash({"program", imagePath, "--target", Address(1), "--json"},
                       PressCtrlC(twice, &presses));
        EXPECT_EQ(run.status, 130);
        EXPECT_EQ(presses, twice ? 2 : 1);
        const Events mine = EventsFor(JsonLines(run), Address(1));
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.back()["event"], "result");
        if (twice) {
            EXPECT_NE(mine.back()["outcome"], "succeeded");
        } else {
            EXPECT_EQ(mine.back()["outcome"], "succeeded");
            EXPECT_EQ(lan->Device(1).Payload(), ExpectedPayload(image));
        }
    }
    lan->Device(1).Forget();

    // Bad input: refused with its exit status before anything goes on the network.
    lan->StartDevice(5);
    const std::string good = WriteImage("good.BIN", MakeImage(1040));
    const std::string readable = folder_.Write("readable-password", {'x', '\n'});
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Case> cases = {
        {"a missing image", {"program", WindowsPath(folder_.File("missing.BIN")), "--target",
                             Address(5)}, 3},
        {"an image without the signature",
         {"program", WriteImage("unsigned.BIN", MakeImage(1040, 1, false)), "--target",
          Address(5)}, 3},
        {"an unknown option", {"program", good, "--frobnicate"}, 2},
        {"a password file everyone may read",
         {"program", good, "--target", Address(5), "--password-file", WindowsPath(readable)}, 2},
        {"--all without a terminal to ask on, nor --yes", {"program", good, "--all"}, 2},
        {"an interface the tool host does not have",
         {"program", good, "--target", Address(5), "--interface", "eth9"}, 2},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.what);
        std::vector<std::string> arguments = bad.arguments;
        arguments.emplace_back("--json");
        const CapturedRun run = lan->Flash(arguments);
        EXPECT_EQ(run.status, bad.status);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.err.empty());
    }
    const std::string log = lan->Device(5).Log();
    EXPECT_EQ(log.find("probe of"), std::string::npos) << log;
    EXPECT_EQ(log.find("connection from"), std::string::npos) << log;

    // A password file of the user alone (Wine reads mode 0600 as an ACL of the user alone).
    const std::string own = folder_.Write("own-password", {'q', 'u', 'e', 'u', 'e', 'w', 'a', 'r',
                                                           'b', 'l', 'i', 'n', 'g', '\n'});
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    const CapturedRun run = lan->Flash(
        {"program", good, "--target", Address(5), "--password-file", WindowsPath(own), "--json"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lan->Device(5).Payload(), ExpectedPayload(MakeImage(1040)));

    // A password in the environment with letters beyond ASCII reaches the device as the UTF-8
    // it was set in (the ANSI code page would send other bytes).
    const std::string accented = "p\xC3\xA4ssw\xC3\xB6rd";
    lan->Device(5).Forget();
    lan->StartDevice(5, {"--password", accented});
    const CapturedRun fromEnvironment = lan->Flash(
        {"program", good, "--target", Address(5), "--json"}, {}, {"ZUBREL32_PASSWORD=" + accented});
    EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
    EXPECT_EQ(lan->Device(5).Payload(), ExpectedPayload(MakeImage(1040)));

    // An image named from the current drive's root with forward slashes is a path, not an
    // option (Wine's current drive here is Z:, the root of this machine's files).
    const CapturedRun slashes = lan->Flash({"inspect", folder_.File("good.BIN"), "--json"});
    EXPECT_EQ(slashes.status, 0) << slashes.err;
    EXPECT_EQ(JsonLines(slashes).size(), 1u) << slashes.out;

    // A dry run, with --all and no terminal nor --yes, names the device and contacts none.
    lan->Device(5).Forget();
    lan->StartDevice(5);
    const CapturedRun dry = lan->Flash({"program", good, "--all", "--dry-run", "--json"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const Events planned = JsonLines(dry);
    ASSERT_FALSE(planned.empty()) << dry.out;
    EXPECT_EQ(planned.back()["event"], "would-program");
    EXPECT_EQ(planned.back()["address"], Address(5));
    EXPECT_EQ(planned.back()["interface"], "eth0");
    EXPECT_EQ(lan->Device(5).Log().find("connection from"), std::string::npos)
        << lan->Device(5).Log();
}

// The field's awkward hosts: no default route at all, and a second port that holds the default
// route while the device sits behind the first.
class WindowsFieldHostTest : public WindowsFlashCommandLineTest,
                             public ::testing::WithParamInterface<ToolRoute> {};

TEST_P(WindowsFieldHostTest, findsAndProgramsTheDeviceBehindThePortWithoutTheDefaultRoute) {
    const auto lan = MakeLan(LanLayout{1, GetParam()});
    if (HasFailure()) return;
    lan->StartDevice(1);
    const std::vector<std::uint8_t> image = MakeImage(3000, 4);

    const CapturedRun listed = lan->Flash({"list", "--json"});
    EXPECT_EQ(listed.status, 0);
    const Events answers = JsonLines(listed);
    ASSERT_EQ(answers.size(), 1u) << listed.out;
    EXPECT_EQ(answers[0]["address"], Address(1));
    // Wine names an interface as Linux does; the answer came in on the port of the device LAN.
    EXPECT_EQ(answers[0]["interface"], "eth0");
    // --interface takes that name and probes through that port alone.
    const CapturedRun aimed = lan->Flash({"list", "--interface", "eth0", "--json"});
    EXPECT_EQ(aimed.status, 0);
    EXPECT_EQ(JsonLines(aimed).size(), 1u) << aimed.out;

    const CapturedRun run = lan->Flash(
        {"program", WriteImage("field.BIN", image), "--target", Address(1), "--json"});
    EXPECT_EQ(run.status, 0);
    const Events events = JsonLines(run);
    ExpectWholeSession(EventsFor(events, Address(1)), "succeeded");
    EXPECT_EQ(lan->Device(1).Payload(), ExpectedPayload(image));
}

INSTANTIATE_TEST_SUITE_P(Layouts, WindowsFieldHostTest,
                         ::testing::Values(ToolRoute::None, ToolRoute::ThroughOtherLan),
                         [](const ::testing::TestParamInfo<ToolRoute>& info) {
                             return info.param == ToolRoute::None ? "NoDefaultRoute"
                                                                  : "DefaultRouteOnTheOtherPort";
                         });

// Units behind ports are counted as the Linux program counts them: a unit at one address behind
// each of two ports is two units, and a target there names neither; one device behind two ports
// of one LAN is one unit. Wine steers no TCP connection out through a chosen port: there a
// session meant for the unit behind one port must fail rather than reach the other unit.
TEST_F(WindowsFlashCommandLineTest, countsUnitsBehindPortsAsTheLinuxProgramDoes) {
    LanLayout station{1};
    station.ports = ToolPorts::PortPerLan;
    station.devicesOnOtherLans = 1;
    {
        const auto lan = MakeLan(station);
        if (HasFailure()) return;
        lan->StartDevice(1);
        lan->StartDevice(2);
        const Events answers = JsonLines(lan->Flash({"list", "--json"}));
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_NE(answers[0]["interface"], answers[1]["interface"]);
        EXPECT_NE(answers[0].value("mac", ""), answers[1].value("mac", "")) << answers[0].dump();

        const std::vector<std::uint8_t> image = MakeImage(2000, 6);
        const std::string path = WriteImage("station.BIN", image);
        EXPECT_EQ(lan->Flash({"program", path, "--target", Address(1)}).status, 5);
        const CapturedRun all = lan->Flash({"program", path, "--all", "--yes", "--json"});
        for (int unit = 1; unit <= 2; ++unit) {
            const std::string log = lan->Device(unit).Log();
            EXPECT_EQ(log.find("connection from"), log.rfind("connection from"))
                << "a unit was reached by two sessions:\n"
                << log;
            if (all.status == 0) {
                EXPECT_EQ(lan->Device(unit).Payload(), ExpectedPayload(image));
            }
        }
        EXPECT_TRUE(all.status == 0 || all.status == 1) << all.status;
    }
    LanLayout twoPorts{1};
    twoPorts.ports = ToolPorts::TwoOnOneLan;
    const auto lan = MakeLan(twoPorts);
    if (HasFailure()) return;
    lan->StartDevice(1);
    const Events answers = JsonLines(lan->Flash({"list", "--json"}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["devices"], 1) << answers[0].dump();
    // Every session is bound to a port its unit answered through. Wine's sockets take an answer
    // only through the port its probe left (as Windows' strong host model does), so the unit
    // may be seen through eth1 alone; Wine cannot steer a connection through eth1 while the
    // routing table leads through eth0, and then the session is refused rather than sent the
    // table's way: a Connect error, nothing sent, never another unit.
    const CapturedRun one =
        lan->Flash({"program", WriteImage("one.BIN", MakeImage(1040)), "--json"});
    if (one.status == 0) {
        EXPECT_EQ(lan->Device(1).Payload(), ExpectedPayload(MakeImage(1040)));
    } else {
        EXPECT_EQ(one.status, 1) << one.out << one.err;
        EXPECT_NE(one.out.find("connect-error"), std::string::npos) << one.out;
        EXPECT_EQ(lan->Device(1).Log().find("connection from"), std::string::npos);
    }
}

// The station under Wine: no session can be steered to a port there, so what Wine can show is a
// station whose routing table already leads to each unit through its port (a unit per port at
// an address of its own). Every unit is flashed once, through its port, and recorded.
TEST_F(WindowsFlashCommandLineTest, aStationFlashesAUnitBehindEachPort) {
    LanLayout layout{1};
    layout.ports = ToolPorts::PortPerLan;
    const auto lan = MakeLan(layout);
    if (HasFailure()) return;
    const int second = lan->AddDevice(2, Address(2));
    ASSERT_NE(second, 0);
    ASSERT_TRUE(lan->InToolHost("ip route add " + Address(2) + "/32 dev eth1"));
    lan->StartDevice(1);
    lan->StartDevice(second);
    const std::vector<std::uint8_t> image = MakeImage(2064, 8);
    const std::string record = folder_.File("station.jsonl");

    const CapturedRun run =
        lan->Flash({"station", WriteImage("station.BIN", image), "--interface", "eth0",
                    "--interface", "eth1", "--units", "2", "--json", "--record",
                    WindowsPath(record)});

    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(lan->Device(1).Payload(), ExpectedPayload(image));
    EXPECT_EQ(lan->Device(second).Payload(), ExpectedPayload(image));
    std::ifstream lines(record);
    int succeeded = 0;
    for (std::string line; std::getline(lines, line);) {
        succeeded += line.find("\"outcome\":\"succeeded\"") != std::string::npos;
    }
    EXPECT_EQ(succeeded, 2);
}

}  // namespace
