// zubrel32-flash where units share an address: a second unit that answers late, a tool host with
// a port on each of two LANs and a unit at one address behind each, and a tool host with two
// ports on one LAN. The real program inside the tool host of a namespace LAN, simulated devices
// on their real ports. Needs root; skips without it, except under CI, where not running is a
// failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::CapturedRun;
using zubrel::e2e::Events;
using zubrel::e2e::Json;
using zubrel::e2e::JsonLines;
using zubrel::e2e::LanLayout;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::e2e::ToolPorts;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;

constexpr char kPrefix[] = "zubrel-ports";
const std::string kShared = NamespaceLan::DeviceAddress(1);

class UnitsBehindPortsTest : public ::testing::Test {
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
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("last run, exit status %d\n--- standard output:\n%s--- standard error:\n%s",
                        last_.status, last_.out.c_str(), last_.err.c_str());
            for (const auto& unit : units_) std::printf("---\n%s", unit->Log().c_str());
        }
        units_.clear();
        lan_.reset();
    }

    // The LAN, with a simulator started on every device host; `options` per device, in order.
    void Build(const LanLayout& layout, const std::vector<std::vector<std::string>>& options = {}) {
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        ASSERT_TRUE(lan_->Ok()) << lan_->Error();
        for (int unit = 1; unit <= lan_->Devices(); ++unit) {
            units_.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_.File(""),
                                                               "unit" + std::to_string(unit)));
            const std::vector<std::string> own = static_cast<std::size_t>(unit) <= options.size()
                                                     ? options[unit - 1]
                                                     : std::vector<std::string>{};
            ASSERT_TRUE(units_.back()->Start(lan_->DeviceNamespace(unit), own));
        }
    }

    const CapturedRun& Flash(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"ip", "netns", "exec", lan_->ToolNamespace(), ZUBREL32_FLASH});
        last_ = CapturedRun::Of(arguments);
        EXPECT_NE(last_.status, -1) << "zubrel32-flash did not start, died or overran";
        return last_;
    }

    std::string Image(const std::string& name, std::uint8_t pattern) {
        images_.push_back(MakeImage(1040 + pattern * 256u, pattern));
        return folder_.Write(name, images_.back());
    }

    SimulatedDevice& Unit(int unit) { return *units_.at(unit - 1); }
    int Connections(int unit) {
        const std::string log = Unit(unit).Log();
        int count = 0;
        for (auto at = log.find("connection from"); at != std::string::npos;
             at = log.find("connection from", at + 1)) {
            ++count;
        }
        return count;
    }

    TempDir folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> units_;
    std::vector<std::vector<std::uint8_t>> images_;
    CapturedRun last_;
};

// A unit that answers long after the target did is counted all the same: nothing but a second
// of silence says that no further unit will answer.
TEST_F(UnitsBehindPortsTest, aSecondUnitAtTheTargetsAddressAnsweringLateIsCounted) {
    LanLayout layout{2};
    layout.devicesAtFirstAddress = 1;
    Build(layout, {{}, {"--probe-delay-ms", "700"}});
    const std::string image = Image("late.BIN", 1);

    const Events events = JsonLines(Flash({"program", image, "--target", kShared, "--json"}));
    EXPECT_EQ(last_.status, 5);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["outcome"], "multiple-devices");
    EXPECT_NE(last_.err.find("address clash"), std::string::npos) << last_.err;

    Flash({"program", image, "--target", kShared, "--expect-devices", "1"});
    EXPECT_EQ(last_.status, 5);
    EXPECT_NE(last_.err.find("2 devices answered, 1 expected"), std::string::npos) << last_.err;
    EXPECT_EQ(Connections(1) + Connections(2), 0);
}

// A flashing station with a port per unit, every unit at the factory address.
TEST_F(UnitsBehindPortsTest, aUnitAtOneAddressBehindEachOfTwoPortsIsProgrammedThroughItsPort) {
    LanLayout layout{1};
    layout.ports = ToolPorts::PortPerLan;
    layout.devicesOnOtherLans = 1;
    Build(layout);

    const Events answers = JsonLines(Flash({"list", "--json"}));
    EXPECT_EQ(last_.status, 0);
    ASSERT_EQ(answers.size(), 2u) << last_.out;
    EXPECT_EQ(answers[0]["address"], kShared);
    EXPECT_EQ(answers[1]["address"], kShared);
    EXPECT_NE(answers[0]["interface"], answers[1]["interface"]);
    ASSERT_TRUE(answers[0].contains("mac") && answers[1].contains("mac")) << last_.out;
    EXPECT_NE(answers[0]["mac"], answers[1]["mac"]);
    EXPECT_NE(Flash({"list"}).out.find("2 devices\n"), std::string::npos) << last_.out;

    // A target answered from behind two ports names no one unit.
    const std::string first = Image("first.BIN", 1);
    Flash({"program", first, "--target", kShared});
    EXPECT_EQ(last_.status, 5);
    EXPECT_NE(last_.err.find("--interface"), std::string::npos) << last_.err;
    EXPECT_EQ(Connections(1) + Connections(2), 0);

    // --interface programs only what answered through it, through it.
    const Events aimed =
        JsonLines(Flash({"program", first, "--target", kShared, "--interface", "eth1", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Connections(1), 0);
    EXPECT_EQ(Unit(2).Payload(), ExpectedPayload(images_[0]));
    for (const Json& event : aimed) EXPECT_EQ(event["interface"], "eth1") << event.dump();

    // --all: both, each through its own port, each with the whole image.
    const std::string second = Image("second.BIN", 2);
    const Events all = JsonLines(Flash({"program", second, "--all", "--yes", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Unit(1).Payload(), ExpectedPayload(images_[1]));
    EXPECT_EQ(Unit(2).Payload(), ExpectedPayload(images_[1]));
    int succeeded = 0;
    for (const Json& event : all) {
        if (event["event"] == "result" && event["outcome"] == "succeeded") ++succeeded;
    }
    EXPECT_EQ(succeeded, 2) << last_.out;
}

// Wired and Wi-Fi on one network: the device answers both ports' probes, and is one unit.
TEST_F(UnitsBehindPortsTest, oneDeviceBehindTwoPortsOfOneLanIsOneUnit) {
    LanLayout layout{1};
    layout.ports = ToolPorts::TwoOnOneLan;
    Build(layout);

    const Events answers = JsonLines(Flash({"list", "--json"}));
    EXPECT_EQ(last_.status, 0);
    ASSERT_EQ(answers.size(), 1u) << last_.out;
    EXPECT_EQ(answers[0]["devices"], 1);
    EXPECT_EQ(answers[0]["also_through"].size(), 1u) << last_.out;

    const std::string image = Image("one.BIN", 3);
    Flash({"program", image});
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Unit(1).Payload(), ExpectedPayload(images_[0]));
    Flash({"program", image, "--target", kShared});
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Connections(1), 2);
}

}  // namespace
