// zubrel32-flash station on a namespace station: the tool host with a port on each of four
// LANs, units at the factory address plugged behind them, every unit a simulated device. Needs
// root; skips without it, except under CI, where not running is a failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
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
using zubrel::testing::TempDir;

constexpr char kPrefix[] = "zubrel-station";
const std::string kFactory = NamespaceLan::DeviceAddress(1);

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = NamespaceLan::WhyUnavailable();
        if (!why.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && *ci != '\0') FAIL() << "must run under CI, but: " << why;
            GTEST_SKIP() << "end-to-end tests skipped: " << why;
        }
        ::unsetenv("ZUBREL32_PASSWORD");
        ::setenv("XDG_CONFIG_HOME", folder_.File("config").c_str(), 1);
        NamespaceLan::RemoveLeftovers(kPrefix);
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
        std::vector<std::string> argv{"ip",           "netns",   "exec",     lan_->ToolNamespace(),
                                      ZUBREL32_FLASH, "station", imagePath_, "--record",
                                      record_};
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
        running_ = std::async(std::launch::async, [argv] { return CapturedRun::Of(argv, 120s); });
    }
    const CapturedRun& Ended() {
        last_ = running_.get();
        return last_;
    }
    // Sends a signal to the running station, found by its record's unique path.
    void Signal(const std::string& name) {
        Subprocess::Run({"pkill", "-" + name, "-f", "zubrel32-flash station .*" + record_});
    }

    std::string Record() const {
        std::ifstream in(record_);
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
};

// Units plugged before the start are flashed at once, each through its own port; two units on
// one port are never contacted; one link-layer address behind two ports is two units.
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

}  // namespace
