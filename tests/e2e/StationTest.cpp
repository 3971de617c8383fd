// zubrel32-flash station on a namespace station: the tool host with a port on each of four
// LANs, units at the factory address plugged behind them, every unit a simulated device. Needs
// root; skips without it, except under CI, where not running is a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "image/Sha256.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::e2e::CapturedRun;
using zubrel::e2e::Events;
using zubrel::e2e::Json;
using zubrel::e2e::JsonLines;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::Subprocess;
using zubrel::e2e::ToolPorts;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::PseudoTerminal;
using zubrel::testing::TempDir;

constexpr char kPrefix[] = "zubrel-station";
const std::string kFactory = NamespaceLan::DeviceAddress(1);

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI("end-to-end tests", NamespaceLan::WhyUnavailable());
        zubrel::e2e::StartFromFactorySettings(kPrefix, folder_.File("config"));
        LanLayout layout{0};
        layout.ports = ToolPorts::PortPerLan;
        layout.lans = 4;
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        ASSERT_TRUE(lan_->Ok()) << lan_->Error();
        image_ = MakeImage(16 + 16 * 256, 9);
        imagePath_ = folder_.Write("UNIT.BIN", image_);
        record_ = folder_.File("station.jsonl");
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("--- station output:\n%s--- station errors:\n%s--- record:\n%s",
                        last_.out.c_str(), last_.err.c_str(), Record().c_str());
            for (const auto& unit : units_) std::printf("---\n%s", unit->Log().c_str());
        }
        Signal("KILL");
        if (running_.valid()) running_.wait();
        units_.clear();
        lan_.reset();
    }

    // A unit at the factory address behind port `port` (eth0 is 1), started; its number.
    int Plug(int port, const std::vector<std::string>& options = {}, const std::string& mac = "") {
        const int unit = lan_->AddDevice(port, kFactory);
        EXPECT_NE(unit, 0) << lan_->Error();
        if (unit == 0) return 0;
        if (!mac.empty()) {
            EXPECT_TRUE(lan_->SetDeviceMac(unit, mac)) << lan_->Error();
        }
        units_.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_.File(""),
                                                           "unit" + std::to_string(unit)));
        EXPECT_TRUE(units_.back()->Start(lan_->DeviceNamespace(unit), options));
        return unit;
    }

    std::vector<std::string> Station(std::vector<std::string> extra) {
        std::vector<std::string> argv = inMounts_;
        argv.insert(argv.end(), {"ip", "netns", "exec", lan_->ToolNamespace()});
        argv.insert(argv.end(), wrap_.begin(), wrap_.end());
        argv.insert(argv.end(), {ZUBREL32_FLASH, "station", imagePath_, "--record", record_});
        for (const char* port : {"eth0", "eth1", "eth2", "eth3"}) {
            argv.insert(argv.end(), {"--interface", port});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Runs a station to its end.
    const CapturedRun& RunStation(std::vector<std::string> extra) {
        last_ = CapturedRun::Of(Station(std::move(extra)), 90s);
        return last_;
    }
    // Starts a station that runs until signalled; Ended() waits for it.
    void StartStation(std::vector<std::string> extra = {}) {
        const std::vector<std::string> argv = Station(std::move(extra));
        {
            std::lock_guard<std::mutex> lock(soFarMutex_);
            soFar_.clear();
        }
        running_ = std::async(std::launch::async, [this, argv] {
            return CapturedRun::Of(argv, 120s, [this](const CapturedRun& run, pid_t) {
                std::lock_guard<std::mutex> lock(soFarMutex_);
                soFar_ = run.lines;
            });
        });
    }
    // The running station's output so far, a line each.
    std::vector<CapturedRun::Line> SoFar() {
        std::lock_guard<std::mutex> lock(soFarMutex_);
        return soFar_;
    }
    const CapturedRun& Ended() {
        last_ = running_.get();
        return last_;
    }
    // Sends a signal to the running station, found by its record's unique path (or its
    // config's, as the service runs it).
    void Signal(const std::string& name) {
        Subprocess::Run({"pkill", "-" + name, "-f",
                         "zubrel32-flash station .*" + (config_.empty() ? record_ : config_)});
    }

    // The service as its unit runs it: the config, the password and the token from a
    // credentials folder, the record in its state folder, as a user of no privilege (nobody)
    // with CAP_NET_RAW alone, its output taken for the journal.
    void StartService(const std::string& config) {
        ::chmod(folder_.File("").c_str(), 0755);  // for nobody to reach the image and config
        const std::string state = folder_.File("state");
        const std::string credentials = folder_.File("credentials");
        for (const std::string& folder : {state, credentials}) {
            std::filesystem::create_directory(folder);
            EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        }
        for (const auto& [name, text] : {std::pair<std::string, std::string>{"password", kPassword},
                                         {"control-token", kToken}}) {
            const std::string path = credentials + "/" + name;
            std::ofstream(path) << text << "\n";
            EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            ::chmod(path.c_str(), 0400);
        }
        ::chmod(credentials.c_str(), 0500);
        ::chmod(state.c_str(), 0700);
        config_ = folder_.File("line3.conf");
        std::ofstream(config_) << config;
        ::chmod(config_.c_str(), 0644);  // whatever the umask: a config only its owner changes
        const std::string run =
            "journal=$(stat -L -c %d:%i /proc/$$/fd/1); exec env -i PATH=/usr/bin:/bin "
            "JOURNAL_STREAM=$journal STATE_DIRECTORY=" +
            state + " CREDENTIALS_DIRECTORY=" + credentials +
            " setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all,+net_raw "
            "--ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw --no-new-privs " +
            ZUBREL32_FLASH + " station --config " + config_ + " --password-file " + credentials +
            "/password --control-token-file " + credentials + "/control-token --wait-for-ports";
        const std::vector<std::string> argv{"ip", "netns", "exec", lan_->ToolNamespace(),
                                            "sh", "-c",    run};
        running_ = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 150s); });
        ASSERT_TRUE(WaitFor([&] { return Http("GET", "/api/v1/status").status == 200; }, 20s));
        for (const auto& entry : std::filesystem::directory_iterator(state)) {
            record_ = entry.path().string();  // station-YYYY-MM-DD.jsonl, or its lock
            if (record_.size() > 6 && record_.substr(record_.size() - 6) == ".jsonl") break;
        }
    }

    struct HttpAnswer {
        int status = 0;
        std::string body;
    };
    // A request from the station's own machine, as curl sends it.
    HttpAnswer Http(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers = {}, const std::string& body = {}) {
        std::vector<std::string> argv{"ip",   "netns", "exec", lan_->ToolNamespace(),
                                      "curl", "-s",    "-m",   "5",
                                      "-X",   method,  "-w",   "\n%{http_code}"};
        for (const std::string& header : headers) argv.insert(argv.end(), {"-H", header});
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        argv.push_back("http://127.0.0.1:8032" + path);
        std::string output;
        Subprocess::Run(argv, &output);
        const std::size_t last = output.rfind('\n');
        if (last == std::string::npos) return {};
        return {std::atoi(output.c_str() + last + 1), output.substr(0, last)};
    }
    // The page's helper (tests/e2e/station_page.py) inside the station's namespace.
    std::vector<std::string> PageHelper(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{
            "ip", "netns", "exec", lan_->ToolNamespace(), "/usr/bin/python3", ZUBREL32_PAGE_HELPER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    static constexpr uid_t kNobody = 65534;
    static constexpr char kPassword[] = "line3-secret";
    static constexpr char kToken[] = "7f3c0a9e51d24b6b8e0f1a2c3d4e5f60";
    std::string config_;

    std::string Record() const {
        std::ifstream in(seenFrom_ + record_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The record's end lines, as they stand.
    Events Finished() const {
        Events finished;
        std::istringstream lines(Record());
        for (std::string text; std::getline(lines, text);) {
            const Json line = Json::parse(text, nullptr, false);
            if (line.is_object() && line["event"] == "unit") finished.push_back(line);
        }
        return finished;
    }
    bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (condition()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }

    // Whether the running station's --json output so far holds a port event that `matches`.
    bool SaidSoFar(const std::function<bool(const Json&)>& matches) {
        for (const CapturedRun::Line& line : SoFar()) {
            const Json event = Json::parse(line.text, nullptr, false);
            if (event.is_object() && event.value("event", "") == "port" && matches(event)) {
                return true;
            }
        }
        return false;
    }

    SimulatedDevice& Unit(int unit) { return *units_.at(static_cast<std::size_t>(unit) - 1); }
    int Connections(int unit) { return Unit(unit).Connections(); }

    TempDir folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> units_;
    std::vector<std::uint8_t> image_;
    std::string imagePath_;
    std::string record_;
    std::future<CapturedRun> running_;
    CapturedRun last_;
    std::mutex soFarMutex_;
    std::vector<CapturedRun::Line> soFar_;
    // What the station runs under inside its namespace (a command prefix): its clock set, its
    // output taken for the journal.
    std::vector<std::string> wrap_;
    // The stations run in these mounts (a command prefix) of a process that holds them, which
    // the test sees from here.
    Subprocess mountsHolder_;
    std::vector<std::string> inMounts_;
    std::string seenFrom_;
};

std::string LineConfig(const std::string& image) {
    return "# line 3\nimage = \"" + image +
           "\"\ninterface = [\"eth0\", \"eth1\", \"eth2\", \"eth3\"]\n"
           "listen = \"127.0.0.1:8032\"\n";
}

// Units plugged before the start are flashed at once, each through its own port; two units on
// one port are never contacted; one link-layer address behind two ports is two units.
// Serials typed on the station's terminal, as a scanner types them: with `required` a unit waits
// and nothing is sent; a serial refused for its pattern, for a second port, and after a restart
// for another unit; every scan an action line, the serial in the unit's lines.
TEST_F(StationTest, serialsTypedOnTheTerminalHoldEachUnitUntilItHasOneAndARepeatIsRefused) {
    const int first = Plug(1, {}, "02:00:5e:20:00:01");
    const int second = Plug(2, {}, "02:00:5e:20:00:02");
    const std::vector<std::string> serials = {"--serial", "required", "--serial-pattern",
                                              "SN-[0-9]{4}"};
    {
        PseudoTerminal terminal(Station(serials), 100, 30);
        ASSERT_TRUE(terminal.Started());
        const auto& screen = terminal.Screen();
        ASSERT_TRUE(terminal.ShowsWithin(
            [&] { return zubrel::testing::CountOf(screen.Text(), "scan the serial") == 2; }, 20s))
            << screen.Text();
        EXPECT_EQ(Connections(first) + Connections(second), 0);

        ASSERT_TRUE(terminal.Type("eth0 SN-12\r"));
        EXPECT_TRUE(terminal.Shows("eth0: SN-12 does not match the serial pattern"))
            << screen.Text();
        ASSERT_TRUE(terminal.Type("eth0 SN-0001\r"));
        EXPECT_TRUE(terminal.Shows("eth0: serial SN-0001 taken")) << screen.Text();
        ASSERT_TRUE(terminal.Type("eth1 SN-0001\r"));
        EXPECT_TRUE(terminal.Shows("eth1: SN-0001 was scanned for eth0 in this run"))
            << screen.Text();
        ASSERT_TRUE(terminal.Type("eth1 SN-0002\r"));
        ASSERT_TRUE(terminal.ShowsWithin([&] { return Finished().size() == 2; }, 30s)) << Record();
        ASSERT_TRUE(terminal.Type("\x03"));
        EXPECT_EQ(terminal.ExitStatus(), 0);
    }
    EXPECT_EQ(Connections(first), 1);
    EXPECT_EQ(Connections(second), 1);
    std::map<std::string, std::string> serialOf;
    for (const Json& line : Finished()) serialOf[line["mac"]] = line["serial"];
    EXPECT_EQ(serialOf, (std::map<std::string, std::string>{{"02:00:5e:20:00:01", "SN-0001"},
                                                            {"02:00:5e:20:00:02", "SN-0002"}}));
    int scans = 0;
    std::istringstream lines(Record());
    for (std::string text; std::getline(lines, text);) {
        const Json line = Json::parse(text, nullptr, false);
        if (line.is_object() && line["event"] == "action" && line["action"] == "serial") ++scans;
    }
    EXPECT_EQ(scans, 4) << Record();

    // A restart on the same record: the serial that passed is its own unit's only.
    const int third = Plug(3, {}, "02:00:5e:20:00:03");
    PseudoTerminal again(Station(serials), 100, 30);
    ASSERT_TRUE(again.Started());
    ASSERT_TRUE(again.Shows("scan the serial")) << again.Screen().Text();
    ASSERT_TRUE(again.Type("eth2 SN-0001\r"));
    EXPECT_TRUE(again.Shows("eth2: SN-0001 passed at ")) << again.Screen().Text();
    EXPECT_TRUE(again.Shows(" on eth0 as 02:00:5e:20:00:01")) << again.Screen().Text();
    ASSERT_TRUE(again.Type("\x03"));
    EXPECT_EQ(again.ExitStatus(), 0);
    EXPECT_EQ(Connections(third), 0);
}

TEST_F(StationTest, unitsAtTheStartAreFlashedThroughTheirPortsAndTwoOnOnePortNever) {
    const int first = Plug(1);
    const int clashA = Plug(2);
    const int clashB = Plug(2);
    const int twinA = Plug(3, {}, "02:00:5e:10:00:01");
    const int twinB = Plug(4, {}, "02:00:5e:10:00:01");

    const Events events = JsonLines(RunStation({"--units", "3", "--json"}));

    EXPECT_EQ(last_.status, 0) << last_.err;
    for (const int unit : {first, twinA, twinB}) {
        EXPECT_EQ(Connections(unit), 1) << unit;
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_)) << unit;
    }
    EXPECT_EQ(Connections(clashA) + Connections(clashB), 0);
    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 3u) << Record();
    std::set<std::string> ports;
    for (const Json& line : finished) {
        EXPECT_EQ(line["outcome"], "succeeded");
        ports.insert(line["interface"].get<std::string>());
    }
    EXPECT_EQ(ports, (std::set<std::string>{"eth0", "eth2", "eth3"}));
    bool refused = false;
    for (const Json& event : events) {
        refused = refused || (event["event"] == "port" && event["interface"] == "eth1" &&
                              event["state"] == "refused");
    }
    EXPECT_TRUE(refused) << last_.out;
}

// A passed unit left plugged is not flashed again, a swapped one is; a failing unit is not
// retried while it stays, and the run ends with 1.
TEST_F(StationTest, aDoneUnitLeftPluggedIsLeftAloneAndASwappedOneIsFlashed) {
    const int done = Plug(1);
    const int failing = Plug(2, {"--answer-at", "2:+"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    std::this_thread::sleep_for(5s);  // two probe cycles and more
    EXPECT_EQ(Connections(done), 1);
    EXPECT_EQ(Connections(failing), 1);

    ASSERT_TRUE(lan_->Unplug(done)) << lan_->Error();
    const int swapped = Plug(1);
    const int later = Plug(3);
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 4; })) << Record();
    Signal("TERM");

    EXPECT_EQ(Ended().status, 1) << last_.err;
    EXPECT_EQ(Unit(swapped).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Unit(later).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Connections(failing), 1);
    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 4u);
    int failed = 0;
    for (const Json& line : finished) {
        if (line["interface"] != "eth1") {
            EXPECT_EQ(line["outcome"], "succeeded") << line.dump();
            continue;
        }
        ++failed;
        EXPECT_EQ(line["outcome"], "failed");
        EXPECT_EQ(line["text"], "Incorrect ROM for this product!!");
    }
    EXPECT_EQ(failed, 1);
}

// Killed mid-flash, the next start writes the unit interrupted and flashes it again; Ctrl+C
// during that session lets it finish; a third run on the same record leaves it alone.
TEST_F(StationTest, aUnitCutShortIsFlashedAgainAndOneThatPassedIsNot) {
    const int unit = Plug(1, {"--delay-ms", "150"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Record().find("unit-start") != std::string::npos; }));
    std::this_thread::sleep_for(2500ms);  // the login pause, and some blocks
    Signal("KILL");
    Ended();
    EXPECT_EQ(Connections(unit), 1);

    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Connections(unit) == 2; })) << Record();
    std::this_thread::sleep_for(500ms);
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    Events finished = Finished();
    ASSERT_EQ(finished.size(), 2u) << Record();
    EXPECT_EQ(finished[0]["outcome"], "interrupted");
    EXPECT_EQ(finished[1]["outcome"], "succeeded");
    EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_));

    StartStation({"--json"});
    std::this_thread::sleep_for(5s);
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_EQ(Connections(unit), 2);
    EXPECT_EQ(Finished().size(), 2u);
}

// The port events of a finished run's --json output, for one port.
Events PortEvents(const CapturedRun& run, const std::string& port) {
    Events events;
    for (const Json& event : JsonLines(run)) {
        if (event.value("event", "") == "port" && event.value("interface", "") == port) {
            events.push_back(event);
        }
    }
    return events;
}

std::chrono::system_clock::time_point ParseUtc(const std::string& text) {
    std::tm utc{};
    std::istringstream in(text.substr(0, 19));
    in >> std::get_time(&utc, "%Y-%m-%dT%H:%M:%S");
    return std::chrono::system_clock::from_time_t(::timegm(&utc)) +
           std::chrono::milliseconds(std::stoi(text.substr(20, 3)));
}

// A passed unit swapped at once for one that never asks for the host's address: the host's
// table still names the first, confirmed by its own session's traffic. The new unit is never
// shown passed, and is flashed as soon as its own answer names it.
TEST_F(StationTest, aUnitSwappedForOneThatNeverAsksIsNeverShownPassedAndIsFlashedAtOnce) {
    const int first = Plug(1, {}, "02:00:00:00:0a:01");
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    ASSERT_TRUE(lan_->Unplug(first)) << lan_->Error();
    const auto swappedAt = std::chrono::system_clock::now();
    const int swapped = Plug(1, {}, "02:00:00:00:0b:01");
    ASSERT_TRUE(lan_->NeverAsks(swapped)) << lan_->Error();
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;

    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1]["mac"], "02:00:00:00:0b:01");
    EXPECT_EQ(finished[1]["outcome"], "succeeded");
    EXPECT_EQ(Unit(swapped).Payload(), ExpectedPayload(image_));
    // Flashed, its session ended, within 10 s of the swap.
    EXPECT_LT(ParseUtc(finished[1]["ended"]) - swappedAt, 10s) << finished[1].dump();
    // After the first unit passed, the port shows passed again only for the new unit, once
    // flashed.
    bool firstPassed = false;
    bool newFlashing = false;
    for (const Json& event : PortEvents(last_, "eth0")) {
        if (!firstPassed) {
            firstPassed = event["state"] == "passed";
            continue;
        }
        newFlashing =
            newFlashing || (event["state"] == "flashing" && event["mac"] == "02:00:00:00:0b:01");
        if (event["state"] == "passed") {
            EXPECT_TRUE(newFlashing) << event.dump();
            EXPECT_EQ(event["mac"], "02:00:00:00:0b:01") << event.dump();
        }
    }
    EXPECT_TRUE(newFlashing) << last_.out;
}

// A failing unit that reboots (silent a while, back with the same address; or its direct cable's
// link down and up) is not flashed in a loop: its failure stays on its port.
TEST_F(StationTest, aFailingUnitThatRebootsIsNotFlashedAgain) {
    const int failing = Plug(2, {"--answer-at", "1:+"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    ASSERT_TRUE(lan_->Unplug(failing)) << lan_->Error();
    std::this_thread::sleep_for(5s);  // two probe cycles and more without an answer
    ASSERT_TRUE(lan_->Plug(failing)) << lan_->Error();
    std::this_thread::sleep_for(6s);
    // Rebooting with a direct cable, it takes the link down and up.
    ASSERT_TRUE(lan_->SetToolPortLink("eth1", false)) << lan_->Error();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(lan_->SetToolPortLink("eth1", true)) << lan_->Error();
    std::this_thread::sleep_for(6s);
    Signal("INT");
    EXPECT_EQ(Ended().status, 1) << last_.err;
    EXPECT_EQ(Connections(failing), 1);
    const Events events = PortEvents(last_, "eth1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["state"], "failed");
    EXPECT_EQ(events.back()["text"], "Incorrect ROM for this product!!");
}

// Unit A answers the probe and is pulled at once; unit B, at the same address, is plugged during
// the login pause, or seconds after it while the session still tries to reach A. The session
// reaches B and is closed on before the password: A is not credited with it and is flashed when
// it comes back; B is flashed once, as itself.
class StationSwapTest : public StationTest,
                        public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(StationSwapTest, aUnitSwappedForItsSessionIsFlashedAsItselfAndTheOneThatLeftIsNot) {
    const std::string macA = "02:aa:00:00:00:01";
    const std::string macB = "02:bb:00:00:00:02";
    const int unitA = Plug(1, {}, macA);
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] {
        return SaidSoFar([&](const Json& event) {
            return event.value("state", "") == "flashing" && event.value("mac", "") == macA;
        });
    })) << Record();
    ASSERT_TRUE(lan_->Unplug(unitA)) << lan_->Error();
    std::this_thread::sleep_for(GetParam());
    const int unitB = Plug(1, {}, macB);
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    EXPECT_EQ(Finished()[0]["mac"], macB) << Record();
    EXPECT_EQ(Unit(unitB).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Record().find(macA), std::string::npos) << Record();

    ASSERT_TRUE(lan_->Unplug(unitB)) << lan_->Error();
    ASSERT_TRUE(lan_->Plug(unitA)) << lan_->Error();
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    std::this_thread::sleep_for(3s);  // more probe cycles: nothing flashed twice
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;

    const Events finished = Finished();
    ASSERT_EQ(finished.size(), 2u) << Record();
    EXPECT_EQ(finished[1]["mac"], macA);
    EXPECT_EQ(finished[1]["outcome"], "succeeded");
    EXPECT_EQ(Unit(unitA).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Connections(unitA), 1);
}

INSTANTIATE_TEST_SUITE_P(Gaps, StationSwapTest, ::testing::Values(100ms, 7000ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "PluggedAfter" + std::to_string(info.param.count()) + "ms";
                         });

// A unit with a passed unit's link-layer address plugged into another port is never shown
// passed there: it is "passed earlier", with a line in the record, and not flashed unasked.
TEST_F(StationTest, aUnitThatPassedOnOnePortIsPassedEarlierOnAnother) {
    const std::string mac = "02:cc:00:00:00:03";
    const int unit = Plug(1, {}, mac);
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    ASSERT_TRUE(lan_->Unplug(unit)) << lan_->Error();
    const int again = Plug(2, {}, mac);
    ASSERT_TRUE(WaitFor([&] {
        return SaidSoFar([&](const Json& event) {
            return event.value("interface", "") == "eth1" &&
                   event.value("state", "") == "passed-earlier";
        });
    })) << last_.out;
    std::this_thread::sleep_for(3s);
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_EQ(Connections(again), 0);
    EXPECT_NE(Record().find("\"event\":\"passed-earlier\""), std::string::npos) << Record();
    for (const Json& event : PortEvents(last_, "eth1")) {
        EXPECT_NE(event["state"], "passed") << event.dump();
    }
}

// A cable pulled mid-flash is said within a probe cycle ("link": false), and the session waits
// out its silence limit: plugged back in time, the unit passes.
TEST_F(StationTest, aCablePulledMidFlashIsSaidAtOnceAndTheUnitPassesWhenItIsBack) {
    const int unit = Plug(2, {"--delay-ms", "150"});
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Unit(unit).Connections() == 1; })) << Record();
    std::this_thread::sleep_for(1s);  // some blocks
    ASSERT_TRUE(lan_->SetToolPortLink("eth1", false)) << lan_->Error();
    const auto pulledAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            return SaidSoFar([&](const Json& event) {
                return event.value("interface", "") == "eth1" && event.value("link", true) == false &&
                       event.value("state", "") == "flashing";
            });
        },
        10s))
        << last_.out;
    EXPECT_LT(std::chrono::steady_clock::now() - pulledAt, 3500ms);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(lan_->SetToolPortLink("eth1", true)) << lan_->Error();
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; }, 60s)) << Record();
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_EQ(Finished()[0]["outcome"], "succeeded") << Record();
    EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Connections(unit), 1);
}

// A port's adapter pulled while the station runs is said to be gone; plugged back under its
// name (with another interface number), its next unit is flashed through it. A port without a
// link at the start waits, and flashes its unit once the cable is in.
TEST_F(StationTest, aPortThatGoesAndComesBackOrStartsWithoutLinkFlashesItsNextUnit) {
    ASSERT_TRUE(lan_->SetToolPortLink("eth2", false)) << lan_->Error();
    const int behindUnlinked = Plug(3);
    StartStation({"--json"});
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(lan_->RemoveToolPort("eth3")) << lan_->Error();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Connections(behindUnlinked), 0);
    ASSERT_TRUE(lan_->RestoreToolPort("eth3")) << lan_->Error();
    const int behindReturned = Plug(4);
    ASSERT_TRUE(lan_->SetToolPortLink("eth2", true)) << lan_->Error();
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    Signal("INT");
    EXPECT_EQ(Ended().status, 0) << last_.err;

    EXPECT_EQ(Unit(behindReturned).Payload(), ExpectedPayload(image_));
    EXPECT_EQ(Unit(behindUnlinked).Payload(), ExpectedPayload(image_));
    std::vector<std::string> eth3;
    for (const Json& event : PortEvents(last_, "eth3")) eth3.push_back(event["state"]);
    EXPECT_NE(std::find(eth3.begin(), eth3.end(), "gone"), eth3.end()) << last_.out;
    EXPECT_EQ(eth3.back(), "passed") << last_.out;
    const Events eth2 = PortEvents(last_, "eth2");
    ASSERT_FALSE(eth2.empty());
    EXPECT_EQ(eth2.front()["state"], "waiting");
    EXPECT_EQ(eth2.front()["text"], "no link: plug the unit's cable");
}

// The record on a small file system of its own that fills up: a tmpfs in a mount namespace held
// by a process of the test, the stations run in it. A unit before the disk is full, units while
// it is (the failure said at once, beside the line that could not be written), a unit after it
// was emptied: each in the record exactly once, and nothing lost; a line torn at the end, found
// by `record --csv` and cut back at the next start.
class FullDiskStationTest : public StationTest {
protected:
    // The record on a tmpfs of 256 KiB of its own; where the file that fills it goes.
    void SetUp() override {
        StationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string disk = folder_.File("disk");
        ASSERT_TRUE(std::filesystem::create_directory(disk));
        const std::string pidFile = folder_.File("holder.pid");
        ASSERT_TRUE(mountsHolder_.Start({"unshare", "-m", "sh", "-c",
                                         "mount -t tmpfs -o size=256k tmpfs " + disk +
                                             " && echo $$ > " + pidFile + " && exec sleep 200"},
                                        folder_.File("holder.log")));
        ASSERT_TRUE(WaitFor([&] { return std::ifstream(pidFile).peek() != EOF; }, 10s));
        std::string pid;
        std::ifstream(pidFile) >> pid;
        inMounts_ = {"nsenter", "-t", pid, "-m"};
        seenFrom_ = "/proc/" + pid + "/root";
        record_ = disk + "/station.jsonl";
        // Long lines, so that the few bytes left in the record's last page of memory soon run
        // out.
        imagePath_ = folder_.Write(std::string(200, 'L') + ".BIN", image_);
        fill_ = seenFrom_ + disk + "/fill";
    }

    // Fills the disk but for what is left of the record's last page of memory.
    void Fill() {
        const int out = ::open(fill_.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(out, 0) << fill_;
        const std::string chunk(4096, 'f');
        while (::write(out, chunk.data(), chunk.size()) > 0) {
        }
        ::close(out);
    }

    std::string fill_;
};

TEST_F(FullDiskStationTest, aRecordOnAFullDiskIsSaidAtOnceAndWrittenWholeOnceSpaceReturns) {
    const std::string& fill = fill_;
    const auto said = [&](const std::string& what) {
        for (const CapturedRun::Line& line : SoFar()) {
            const Json event = Json::parse(line.text, nullptr, false);
            if (event.is_object() && event.value("event", "") == "record" &&
                event.value("state", "") == what) {
                return true;
            }
        }
        return false;
    };
    const auto ended = [&](std::size_t units) {
        return WaitFor([&] {
            std::size_t done = 0;
            for (const auto& unit : units_) done += unit->Payload() == ExpectedPayload(image_);
            return done >= units;
        });
    };

    int flashed = 1;
    Plug(1);
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();

    Fill();
    ASSERT_FALSE(HasFatalFailure());
    // What is left of the record's last page takes a few lines: units until one does not fit.
    std::vector<int> during;
    for (int round = 0; round < 4 && !said("failing"); ++round) {
        for (const int unit : during) ASSERT_TRUE(lan_->Unplug(unit)) << lan_->Error();
        during = {Plug(2), Plug(3), Plug(4)};
        flashed += 3;
        ASSERT_TRUE(ended(static_cast<std::size_t>(flashed)));
        WaitFor([&] { return said("failing"); }, 3s);
    }
    ASSERT_TRUE(said("failing")) << Record();
    const std::vector<CapturedRun::Line> lines = SoFar();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Json event = Json::parse(lines[i].text, nullptr, false);
        if (event.value("event", "") != "record") continue;
        // Said with the line it could not write.
        const std::string before =
            Json::parse(lines[i - 1].text, nullptr, false).value("event", "");
        EXPECT_TRUE(before == "unit-start" || before == "unit") << lines[i - 1].text;
        EXPECT_LT(lines[i].arrived - lines[i - 1].arrived, 500ms);
        EXPECT_NE(event.value("text", "").find("No space left on device"), std::string::npos)
            << lines[i].text;
        break;
    }

    ASSERT_EQ(::unlink(fill.c_str()), 0);
    ASSERT_TRUE(lan_->Unplug(during[0])) << lan_->Error();
    Plug(2);
    ++flashed;
    ASSERT_TRUE(ended(static_cast<std::size_t>(flashed)));
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == static_cast<std::size_t>(flashed); }))
        << Record();
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_TRUE(said("writing")) << last_.out;
    std::map<std::string, int> starts;
    std::map<std::string, int> ends;
    std::istringstream record(Record());
    for (std::string text; std::getline(record, text);) {
        const Json line = Json::parse(text, nullptr, false);
        ASSERT_TRUE(line.is_object()) << text;
        const bool end = line.value("event", "") == "unit";
        (end ? ends : starts)[line.value("mac", "")] += 1;
        if (end) {
            EXPECT_EQ(line["outcome"], "succeeded") << text;
        }
    }
    EXPECT_EQ(ends.size(), static_cast<std::size_t>(flashed)) << Record();
    for (const auto& [mac, count] : ends) {
        EXPECT_EQ(count, 1) << mac;
        EXPECT_EQ(starts[mac], 1) << mac;
    }

    // A power cut in the middle of a line, then `record --csv` and the next start.
    const std::string whole = Record();
    std::ofstream(seenFrom_ + record_, std::ios::app) << R"({"event":"unit-start","interface":"et)";
    const CapturedRun csv =
        CapturedRun::Of({ZUBREL32_FLASH, "record", seenFrom_ + record_, "--csv"}, 10s);
    EXPECT_EQ(csv.status, 1);
    EXPECT_NE(csv.err.find("1 line(s) of the record"), std::string::npos) << csv.err;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), flashed + 1) << csv.out;
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return Record() == whole; }, 10s)) << Record();
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    EXPECT_NE(last_.err.find("ended in a line cut short"), std::string::npos) << last_.err;
}

// The record on a full disk, with record-required, its output taken for the journal: the
// journal says at warning priority when the record cannot be written and says when it is
// written again, /metrics counts the lines not written, and a unit plugged meanwhile waits,
// its tile saying why, until the record is written again; the unit flashing when the disk
// filled finishes. About 35 s: units go one at a time (3 s each: the probe's second of
// listening and the login pause) until the record's last page of memory is full.
TEST_F(FullDiskStationTest, withTheRecordRequiredUnitsWaitAndTheJournalAndMetricsSayWhy) {
    wrap_ = {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\""};
    const auto journal = [&](const std::string& start) {
        for (const CapturedRun::Line& line : SoFar()) {
            if (line.text.rfind(start, 0) == 0) return line.text;
        }
        return std::string();
    };
    const auto unwritten = [&] {
        const std::string body = Http("GET", "/metrics").body;
        const std::string name = "\nzubrel32_record_unwritten_lines ";
        const std::size_t at = body.find(name);
        return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + name.size());
    };
    Plug(1);
    StartStation({"--record-required", "--listen", "127.0.0.1:8032"});
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    EXPECT_EQ(unwritten(), 0);

    Fill();
    ASSERT_FALSE(HasFatalFailure());
    // What is left of the record's last page takes a few lines: units until one does not fit.
    const std::string failing = "<4>cannot write the record " + record_ + ": No space left";
    for (int round = 0; round < 12 && journal(failing).empty(); ++round) {
        const int unit = Plug(2);
        ASSERT_TRUE(WaitFor([&] { return Unit(unit).Payload() == ExpectedPayload(image_); }, 20s))
            << "no unit passed, and the journal said nothing of the record";
        WaitFor([&] { return !journal(failing).empty(); }, 2s);
        ASSERT_TRUE(lan_->Unplug(unit)) << lan_->Error();
    }
    ASSERT_FALSE(journal(failing).empty()) << Record();
    EXPECT_GT(unwritten(), 0);

    const int waiting = Plug(3);
    const auto eth2 = [&] {
        const Json status = Json::parse(Http("GET", "/api/v1/status").body, nullptr, false);
        return status.is_object() ? status["ports"][2] : Json();
    };
    ASSERT_TRUE(
        WaitFor([&] { return eth2().value("text", "") == "record not writable: units wait"; }, 10s))
        << eth2().dump();
    std::this_thread::sleep_for(3s);  // probe cycles
    EXPECT_EQ(Connections(waiting), 0) << "a unit started while its record could not be written";
    EXPECT_EQ(eth2()["tile"]["state"], "WAITING");

    ASSERT_EQ(::unlink(fill_.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Unit(waiting).Payload() == ExpectedPayload(image_); }, 20s));
    EXPECT_TRUE(WaitFor(
        [&] { return !journal("the record " + record_ + " is written again").empty(); }, 5s))
        << last_.out;
    EXPECT_TRUE(WaitFor([&] { return unwritten() == 0; }, 5s));
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
    // Every unit is in the record once, the one that waited too.
    std::set<std::string> macs;
    for (const Json& line : Finished()) {
        EXPECT_TRUE(macs.insert(line.value("mac", "")).second) << line.dump();
    }
    EXPECT_EQ(macs.size(), units_.size()) << Record();
}

// libfaketime, which sets a program's clock (Debian's faketime); empty when it is not there.
std::string FaketimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    return lines;
}

// A station whose clock (libfaketime) runs past midnight writes the next day's file from
// midnight on. Killed with a unit flashing after midnight that started before it, and started
// again, it flashes again neither the unit that passed the day before nor the one that passed
// after midnight, writes the cut unit interrupted once, and since= the evening before lists
// the units of both days with the interrupted one, as JSON and as CSV.
TEST_F(StationTest, aStationRunningPastMidnightAndARestartAfterItReadBothDays) {
    const std::string faketime = FaketimeLibrary();
    ASSERT_FALSE(faketime.empty()) << "needs Debian's faketime (scripts/install-deps.sh test)";
    const std::string days = folder_.File("records");
    record_ = days + "/station-2027-01-04.jsonl";
    const std::string nextDay = days + "/station-2027-01-05.jsonl";
    // The station's clock starts at `utc` and runs; its monotonic clock, which its waits use,
    // is left alone.
    const auto clockAt = [&](const std::string& utc) {
        // A sanitizer build's program wants its runtime first; libfaketime goes before it, which
        // is harmless here.
        return std::vector<std::string>{"env",
                                        "TZ=UTC",
                                        "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                        "LD_PRELOAD=" + faketime,
                                        "FAKETIME=@" + utc};
    };
    const auto startsIn = [&](const std::string& path, const std::string& port,
                              const std::string& event, const std::string& outcome = "") {
        int count = 0;
        for (const std::string& text : LinesOf(path)) {
            const Json line = Json::parse(text, nullptr, false);
            count += line.is_object() && line.value("event", "") == event &&
                     line.value("interface", "") == port &&
                     (outcome.empty() || line.value("outcome", "") == outcome);
        }
        return count;
    };

    // Midnight 20 s after the start on the station's clock, which leaves room for a unit to
    // pass and the next to start before it on a machine busy with other tests: the test takes
    // about 30 s.
    wrap_ = clockAt("2027-01-04 23:59:40");
    const auto midnight = std::chrono::steady_clock::now() + 20s;
    const int before = Plug(1);
    StartStation({"--json"});
    ASSERT_TRUE(WaitFor([&] { return startsIn(record_, "eth0", "unit", "succeeded") == 1; }, 15s))
        << LinesOf(record_).size();
    const int cut = Plug(2, {"--stall-at", "2"});
    ASSERT_TRUE(WaitFor([&] { return Connections(cut) == 1; }, 15s));
    ASSERT_LT(std::chrono::steady_clock::now(), midnight) << "too slow for the station's clock";
    ASSERT_TRUE(WaitFor([&] { return startsIn(record_, "eth1", "unit-start") == 1; }, 5s))
        << "the unit started before midnight is not in that day's file; the next day's has "
        << LinesOf(nextDay).size() << " line(s)";
    std::this_thread::sleep_until(midnight + 1s);
    const int after = Plug(3);
    ASSERT_TRUE(WaitFor([&] { return startsIn(nextDay, "eth2", "unit", "succeeded") == 1; }, 15s));
    Signal("KILL");
    Ended();
    ASSERT_FALSE(Unit(cut).HasPayload()) << "the cut unit was not cut";
    EXPECT_EQ(LinesOf(record_).size(), 3u) << "the day before: a unit passed, a unit started";

    wrap_ = clockAt("2027-01-05 00:01:00");
    StartStation({"--json", "--listen", "127.0.0.1:8032"});
    ASSERT_TRUE(WaitFor([&] { return Connections(cut) == 2; }, 15s)) << "the cut unit waits";
    EXPECT_EQ(Connections(before), 1) << "the unit passed the day before was flashed again";
    EXPECT_EQ(Connections(after), 1) << "the unit passed after midnight was flashed again";
    EXPECT_EQ(startsIn(nextDay, "eth1", "unit", "interrupted"), 1);
    EXPECT_EQ(startsIn(record_, "eth1", "unit"), 0) << "the day before's file was written to";

    const Json shift =
        Json::parse(Http("GET", "/api/v1/units?since=2027-01-04T18:00Z").body, nullptr, false);
    ASSERT_TRUE(shift.is_object());
    std::vector<std::string> units;
    for (const Json& line : shift["units"]) {
        units.push_back(line.value("interface", "") + " " + line.value("outcome", ""));
    }
    EXPECT_EQ(units,
              (std::vector<std::string>{"eth0 succeeded", "eth2 succeeded", "eth1 interrupted"}));
    const std::string csv =
        Http("GET", "/api/v1/units?since=2027-01-05", {"Accept: text/csv"}).body;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
    EXPECT_NE(csv.find("\"interrupted\""), std::string::npos) << csv;
    std::string folderCsv;
    Subprocess::Run({ZUBREL32_FLASH, "record", days, "--csv"}, &folderCsv);
    EXPECT_EQ(std::count(folderCsv.begin(), folderCsv.end(), '\n'), 4) << folderCsv;
}

// The service's command line as its unit runs it flashes units behind every port as nobody,
// with CAP_NET_RAW alone, the password from its credential; the API agrees with the record; bad

// An MES or a fixture's own scanner gives each unit its serial through the service's API: the
// unit waits for it, a serial for a second port is refused with why, and the units are found
// by serial.
TEST_F(StationTest, theServiceTakesASerialPostedToItsApiAndFindsTheUnitByIt) {
    const int unit = Plug(1, {"--password", kPassword}, "02:00:5e:30:00:01");
    StartService(LineConfig(imagePath_) + "serial = \"required\"\n");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor(
        [&] {
            const Json status = Json::parse(Http("GET", "/api/v1/status").body, nullptr, false);
            return status.is_object() && status["ports"][0]["phase"] == "awaiting-serial";
        },
        20s));
    EXPECT_EQ(Connections(unit), 0);

    const std::vector<std::string> control{std::string("Authorization: Bearer ") + kToken,
                                           "Content-Type: text/plain"};
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth0/serial", control, "SN-7001").status, 202);
    const HttpAnswer twice = Http("POST", "/api/v1/ports/eth1/serial", control, "SN-7001");
    EXPECT_EQ(twice.status, 409);
    EXPECT_NE(twice.body.find("SN-7001 was scanned for eth0 in this run"), std::string::npos)
        << twice.body;
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; }, 30s)) << Record();
    EXPECT_EQ(Finished()[0]["serial"], "SN-7001");
    const Json found =
        Json::parse(Http("GET", "/api/v1/units?serial=SN-7001").body, nullptr, false);
    ASSERT_TRUE(found.is_object());
    ASSERT_EQ(found["units"].size(), 1u);
    EXPECT_EQ(found["units"][0]["mac"], "02:00:5e:30:00:01");
    EXPECT_EQ(Http("POST", "/api/v1/stop", {std::string("Authorization: Bearer ") + kToken}).status,
              202);
    EXPECT_EQ(Ended().status, 0) << last_.err;
}

// requests are answered or dropped while a unit flashes; control needs the token.
TEST_F(StationTest, theServiceAsItsUnitRunsItServesTheRecordAndShrugsOffBadRequests) {
    const std::vector<std::string> password{"--password", kPassword};
    const int first = Plug(1, password);
    const int second = Plug(2, password);
    std::vector<std::string> failingOptions = password;
    failingOptions.insert(failingOptions.end(), {"--answer-at", "2:+"});
    const int failing = Plug(3, failingOptions);
    std::vector<std::string> slowOptions = password;
    slowOptions.insert(slowOptions.end(),
                       {"--delay-ms", "500", "--single-byte-answers", "--single-byte-gap", "700"});
    const int slow = Plug(4, slowOptions);
    StartService(LineConfig(imagePath_));
    ASSERT_FALSE(HasFailure());

    // While the slow unit flashes, every bad request is answered 4xx or its connection closed.
    ASSERT_TRUE(WaitFor([&] { return Connections(slow) == 1; }, 20s));
    std::string output;
    EXPECT_EQ(Subprocess::Run(PageHelper({"bad-requests", "127.0.0.1", "8032"}), &output), 0)
        << output;
    const Json bad = Json::parse(output, nullptr, false);
    ASSERT_TRUE(bad.is_object()) << output;
    for (const auto& [name, answer] : bad.items()) {
        if (name == "thousand connections") {
            EXPECT_LE(answer["kept"].get<int>(), 64) << output;
            EXPECT_EQ(answer["then"], 200) << output;
        } else if (name == "slow client closed after seconds") {
            EXPECT_LE(answer.get<double>(), 15) << output;
        } else if (name == "status after") {
            EXPECT_EQ(answer, 200) << output;
        } else {
            EXPECT_TRUE(answer == "closed" ||
                        (answer.is_number() && answer.get<int>() >= 400 && answer.get<int>() < 500))
                << name << ": " << answer;
        }
    }
    EXPECT_FALSE(Unit(slow).HasPayload()) << "the bad requests took longer than the unit";

    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 4; }, 60s)) << Record();
    for (const int unit : {first, second, slow}) {
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(image_)) << unit;
    }
    struct stat record {};
    ASSERT_EQ(::stat(record_.c_str(), &record), 0) << record_;
    EXPECT_EQ(record.st_uid, kNobody) << "the station ran as nobody";

    // The status and the units say what the record says.
    const Json status = Json::parse(Http("GET", "/api/v1/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["tally"]["passed"], 3);
    EXPECT_EQ(status["tally"]["failed"], 1);
    EXPECT_EQ(status["record"], record_);
    EXPECT_EQ(status["control"], true);
    const Events finished = Finished();
    std::string failedText;
    for (const Json& line : finished) {
        if (line["interface"] == "eth2") failedText = line["text"];
    }
    EXPECT_EQ(status["ports"][2]["tile"]["state"], "FAILED");
    EXPECT_EQ(status["ports"][2]["tile"]["detail"], failedText);
    const Json units =
        Json::parse(Http("GET", "/api/v1/units?since=2000-01-01").body, nullptr, false);
    ASSERT_TRUE(units.is_object());
    ASSERT_EQ(units["units"].size(), finished.size());
    for (std::size_t i = 0; i < finished.size(); ++i) {
        Json line = finished[i];
        line.erase("event");
        EXPECT_EQ(units["units"][i], line);
    }
    std::string csv;
    Subprocess::Run({ZUBREL32_FLASH, "record", record_, "--csv"}, &csv);
    EXPECT_EQ(Http("GET", "/api/v1/units", {"Accept: text/csv"}).body, csv);
    // Prometheus' own parser reads the metrics.
    const HttpAnswer metrics = Http("GET", "/metrics");
    EXPECT_NE(metrics.body.find("zubrel32_units{outcome=\"passed\"} 3\n"), std::string::npos);
    const std::string parse =
        "/usr/bin/python3 -c 'import sys; from prometheus_client.parser import "
        "text_string_to_metric_families as parse; print(len(list(parse(sys.stdin.read()))))'";
    std::string families;
    EXPECT_EQ(Subprocess::Run({"sh", "-c", "printf %s \"$0\" | " + parse, metrics.body}, &families),
              0)
        << families;

    // Control: refused without the token, done with it.
    const std::string token = std::string("Authorization: Bearer ") + kToken;
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry").status, 401);
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry", {"Authorization: Bearer wrong"}).status,
              401);
    EXPECT_EQ(Http("POST", "/api/v1/stop").status, 401);
    std::this_thread::sleep_for(3s);  // a probe cycle and more
    EXPECT_EQ(Connections(failing), 1);
    EXPECT_EQ(Http("GET", "/api/v1/status").status, 200) << "still running";
    EXPECT_EQ(Http("POST", "/api/v1/ports/eth2/retry", {token}).status, 202);
    EXPECT_TRUE(WaitFor([&] { return Finished().size() == 5; }, 20s)) << Record();
    EXPECT_EQ(Connections(failing), 2);
    // A reload of a config with a mistake names the file and the line once, and changes nothing.
    std::ofstream(config_) << LineConfig(imagePath_) << "units = ten\n";
    const HttpAnswer reload = Http("POST", "/api/v1/reload", {token});
    EXPECT_EQ(reload.status, 409) << reload.body;
    EXPECT_NE(reload.body.find(config_ + ":5: units: "), std::string::npos) << reload.body;
    EXPECT_EQ(reload.body.find(config_ + ": "), std::string::npos) << reload.body;
    EXPECT_EQ(Http("POST", "/api/v1/stop", {token}).status, 202);
    EXPECT_EQ(Ended().status, 1) << last_.err;  // a unit of the run failed

    // The journal: a line per finished unit and per operator's action, with the client's
    // address, nothing else but the closing tally.
    int unitLines = 0;
    std::vector<std::string> actions;
    for (const auto& line : last_.lines) {
        if (line.text.rfind("Passed ", 0) == 0) continue;  // the tally
        if (line.text.find(" by api ") != std::string::npos) {
            actions.push_back(line.text);
            continue;
        }
        ++unitLines;
        const bool failed = line.text.rfind("<4>eth2 ", 0) == 0 &&
                            line.text.find(" failed ") != std::string::npos &&
                            line.text.find(failedText) != std::string::npos;
        const bool passed = line.text.find(" succeeded ") != std::string::npos;
        EXPECT_TRUE(failed || passed) << line.text;
    }
    EXPECT_EQ(unitLines, 5) << last_.out;
    EXPECT_EQ(actions, (std::vector<std::string>{"retry eth2 by api 127.0.0.1",
                                                 "stop by api 127.0.0.1"}));
}

// The service takes a new image without a restart: a config that fails its check (another pin)
// keeps the running image, by a hang-up as by the API; a good one is taken by the next unit. A
// drained station that is restarted stays drained until resumed.
TEST_F(StationTest, theServiceReloadsBetweenUnitsAndStaysDrainedAcrossARestart) {
    const std::string token = std::string("Authorization: Bearer ") + kToken;
    const std::vector<std::string> password = {"--password", kPassword};
    StartService(LineConfig(imagePath_));
    const int first = Plug(1, password);
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 1; })) << Record();
    const std::string oldSha = Finished()[0]["sha256"];

    const std::vector<std::uint8_t> newImage = MakeImage(16 + 16 * 256, 31);
    const std::string newPath = folder_.Write("NEW.BIN", newImage);
    ::chmod(newPath.c_str(), 0644);
    const auto writeConfig = [&](const std::string& pin) {
        std::ofstream(config_) << LineConfig(newPath) << "image-sha256 = \"" << pin << "\"\n";
    };
    writeConfig(std::string(64, 'e'));
    Signal("HUP");
    const HttpAnswer refused = Http("POST", "/api/v1/reload", {token});
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find("not the one this line is pinned to"), std::string::npos)
        << refused.body;
    EXPECT_EQ(Json::parse(Http("GET", "/api/v1/status").body)["image"]["sha256"], oldSha);

    const std::string newSha = zubrel::image::Sha256Hex(newImage.data(), newImage.size());
    writeConfig(newSha);
    const HttpAnswer reloaded = Http("POST", "/api/v1/reload", {token});
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
    const Json status = Json::parse(Http("GET", "/api/v1/status").body);
    EXPECT_EQ(status["image"]["sha256"], newSha) << status.dump();
    EXPECT_EQ(status["image"]["name"], "NEW.BIN");
    EXPECT_FALSE(status["reloaded_at"].is_null());
    const int second = Plug(2, password);
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; })) << Record();
    EXPECT_EQ(Finished()[1]["sha256"], newSha);
    EXPECT_EQ(Unit(second).Payload(), ExpectedPayload(newImage));
    EXPECT_EQ(Unit(first).Payload(), ExpectedPayload(image_));

    EXPECT_EQ(Http("POST", "/api/v1/drain", {token}).status, 202);
    EXPECT_TRUE(WaitFor([&] {
        return Json::parse(Http("GET", "/api/v1/status").body)["state"] == "drained";
    }));
    Signal("TERM");
    Ended();
    // The refusals are in the journal (standard error under systemd).
    EXPECT_NE(last_.err.find("reload refused, the running settings stay"), std::string::npos)
        << last_.err;
    StartService(LineConfig(newPath) + "image-sha256 = \"" + newSha + "\"\n");
    EXPECT_EQ(Json::parse(Http("GET", "/api/v1/status").body)["state"], "drained");
    const int third = Plug(3, password);
    std::this_thread::sleep_for(5s);  // two probe cycles and more: nothing starts
    EXPECT_EQ(Connections(third), 0);
    EXPECT_EQ(Http("POST", "/api/v1/resume", {token}).status, 202);
    // The first unit, still plugged, took only the old image: it is flashed with the new one too.
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 4; })) << Record();
    EXPECT_EQ(Unit(third).Payload(), ExpectedPayload(newImage));
    EXPECT_EQ(Unit(first).Payload(), ExpectedPayload(newImage));
    EXPECT_EQ(Connections(second), 1) << "passed with the new image already";
    Signal("TERM");
    EXPECT_EQ(Ended().status, 0) << last_.err;
}

// The page in a real browser follows a unit plugged from WAITING through FLASHING to PASSED
// without a reload, and shows a failed unit's text.
TEST_F(StationTest, thePageInABrowserFollowsAUnitWithoutAReload) {
    const bool chromium =
        ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0;
    ZUBREL32_SKIP_OR_FAIL_UNDER_CI("end-to-end tests",
                                   chromium ? "" : "no chromium or chromium-driver");
    const std::vector<std::string> password{"--password", kPassword};
    Plug(1, password);
    std::vector<std::string> slowOptions = password;
    slowOptions.insert(slowOptions.end(), {"--single-byte-answers", "--single-byte-gap", "3000"});
    Plug(2, slowOptions);  // still flashing when the picture is taken
    std::vector<std::string> failingOptions = password;
    failingOptions.insert(failingOptions.end(), {"--answer-at", "2:+"});
    Plug(3, failingOptions);
    StartService(LineConfig(imagePath_));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(WaitFor([&] { return Finished().size() == 2; }, 30s)) << Record();  // eth0, eth2

    const std::string ready = folder_.File("page-ready");
    const char* kept = std::getenv("ZUBREL32_PAGE_SCREENSHOT");
    const std::string screenshot = kept != nullptr ? kept : folder_.File("station-page.png");
    const std::vector<std::string> argv =
        PageHelper({"browser", "127.0.0.1", "8032", ready, screenshot});
    auto browser = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 90s); });
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, 60s));
    std::vector<std::string> unitOptions = password;
    unitOptions.insert(unitOptions.end(), {"--delay-ms", "100"});
    Plug(4, unitOptions);
    const CapturedRun page = browser.get();
    ASSERT_EQ(page.status, 0) << page.err;
    const Json seen = Json::parse(page.out, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << page.out << page.err;
    EXPECT_EQ(seen["eth3"], Json::parse(R"(["WAITING", "FLASHING", "PASSED"])")) << page.out;
    EXPECT_EQ(seen["reloaded"], false);
    std::string failedText;
    for (const Json& line : Finished()) {
        if (line["interface"] == "eth2") failedText = line["text"];
    }
    bool failedShown = false;
    for (const Json& tile : seen["tiles"]) {
        if (tile["port"] != "eth2") continue;
        failedShown = tile["state"] == "FAILED" && tile["detail"] == failedText &&
                      tile["background"] == "rgb(122, 0, 16)";  // the window's dark red
    }
    EXPECT_TRUE(failedShown) << page.out;
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

}  // namespace
