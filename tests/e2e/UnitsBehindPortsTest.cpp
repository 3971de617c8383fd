// zubrel32-flash where units share an address: a second unit that answers late, a tool host with
// a port on each of two LANs and a unit at one address behind each, and a tool host with two
// ports on one LAN. The real program inside the tool host of a namespace LAN, simulated devices
// on their real ports. Needs root; skips without it, except under CI, where not running is a
// failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "NetnsScope.h"
#include "SimulatedDevice.h"
#include "Subprocess.h"
#include "devicelink/posix/BsdSockets.h"
#include "devicelink/posix/FrameTap.h"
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
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI("end-to-end tests", NamespaceLan::WhyUnavailable());
        zubrel::e2e::StartFromFactorySettings(kPrefix, folder_.File("config"));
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

    // A further unit at `address` behind LAN `lan`'s switch, started; returns its number.
    int Plug(int lan, const std::string& address, const std::vector<std::string>& options = {},
             const std::string& mac = "") {
        const int unit = lan_->AddDevice(lan, address);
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

    // A station of `ports` ports, one LAN each, with no unit plugged yet.
    void BuildStation(int ports) {
        LanLayout layout{0};
        layout.ports = ToolPorts::PortPerLan;
        layout.lans = ports;
        Build(layout);
    }

    SimulatedDevice& Unit(int unit) { return *units_.at(unit - 1); }
    int Connections(int unit) { return Unit(unit).Connections(); }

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

// A station of four ports at one subnet: the kernel routes it through eth0, but the one unit is
// behind eth2, and every way of programming it goes through eth2.
TEST_F(UnitsBehindPortsTest, aLoneUnitBehindTheThirdPortOfAStationIsProgrammedThroughIt) {
    BuildStation(4);
    const int unit = Plug(3, kShared);
    const std::string image = Image("third.BIN", 1);

    const Events dry = JsonLines(Flash({"program", image, "--dry-run", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    ASSERT_FALSE(dry.empty());
    EXPECT_EQ(dry.back()["event"], "would-program");
    EXPECT_EQ(dry.back()["interface"], "eth2");

    for (const std::vector<std::string>& how :
         {std::vector<std::string>{}, {"--target", kShared}, {"--all", "--yes"}}) {
        std::vector<std::string> arguments{"program", image, "--json"};
        arguments.insert(arguments.end(), how.begin(), how.end());
        const Events events = JsonLines(Flash(arguments));
        EXPECT_EQ(last_.status, 0) << last_.err;
        for (const Json& event : events) EXPECT_EQ(event["interface"], "eth2") << event.dump();
    }
    EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(images_[0]));
    EXPECT_EQ(Connections(unit), 3);
}

// A device at the same address behind the port the kernel prefers, that never answered the
// probe (still booting, or its answer lost): it is never contacted.
TEST_F(UnitsBehindPortsTest, aDeviceThatNeverAnsweredBehindThePreferredPortIsNeverContacted) {
    BuildStation(4);
    const int silent = Plug(1, kShared, {"--no-discovery"});
    const int counted = Plug(2, kShared);
    const std::string image = Image("counted.BIN", 2);

    const Events events = JsonLines(Flash({"program", image, "--all", "--yes", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Connections(silent), 0);
    EXPECT_EQ(Unit(counted).Payload(), ExpectedPayload(images_[0]));
    for (const Json& event : events) EXPECT_EQ(event["interface"], "eth1") << event.dump();
}

// Unit A behind eth1 and eth2 (one LAN), unit B behind eth0, both at one address: one session
// each, never two to B.
TEST_F(UnitsBehindPortsTest, aUnitBehindTwoPortsOfOneLanAndAnotherBehindAThirdGetOneSessionEach) {
    LanLayout layout{1};
    layout.ports = ToolPorts::PortPerLan;
    layout.devicesOnOtherLans = 1;
    Build(layout);
    ASSERT_EQ(lan_->AddToolPort(2), "eth2") << lan_->Error();
    const std::string image = Image("each.BIN", 3);

    const Events events = JsonLines(Flash({"program", image, "--all", "--yes", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    for (int unit = 1; unit <= 2; ++unit) {
        EXPECT_EQ(Connections(unit), 1) << unit;
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(images_[0])) << unit;
    }
}

// Units that never ask for the host, and a host table that still holds a third unit's address on
// both ports: two units, each flashed through its own port, or nothing sent at all; never one
// session reported for both.
TEST_F(UnitsBehindPortsTest, unitsThatNeverAskBesideOldEntriesOfAThirdAreNeverMerged) {
    LanLayout layout{1};
    layout.ports = ToolPorts::PortPerLan;
    layout.devicesOnOtherLans = 1;
    Build(layout);
    for (int unit = 1; unit <= 2; ++unit) ASSERT_TRUE(lan_->NeverAsks(unit)) << lan_->Error();
    for (const char* port : {"eth0", "eth1"}) {
        ASSERT_TRUE(lan_->HoldsOldEntry(port, kShared, "02:00:5e:00:00:0c")) << lan_->Error();
    }
    const std::string image = Image("never.BIN", 4);

    const Events events = JsonLines(Flash({"program", image, "--all", "--yes", "--json"}));
    if (last_.status == 0) {
        for (int unit = 1; unit <= 2; ++unit) {
            EXPECT_EQ(Connections(unit), 1) << unit;
            EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(images_[0])) << unit;
        }
    } else {
        EXPECT_EQ(last_.status, 5) << last_.err;
        EXPECT_EQ(Connections(1) + Connections(2), 0);
    }
    for (const Json& event : events) {
        if (event["event"] == "answer") {
            EXPECT_NE(event.value("mac", ""), "02:00:5e:00:00:0c");
        }
    }
}

// The simulator's unit that never asks (--never-ask) holds the tool host's link-layer address as
// a fixed entry of its own table while it runs, takes a whole session so, and leaves nothing
// behind when it stops.
TEST_F(UnitsBehindPortsTest, aSimulatedUnitThatNeverAsksHoldsTheHostWhileItRuns) {
    lan_ = std::make_unique<NamespaceLan>(kPrefix, LanLayout{1});
    ASSERT_TRUE(lan_->Ok()) << lan_->Error();
    const std::string hostMac = lan_->ToolPortMac("eth0");
    ASSERT_FALSE(hostMac.empty());
    units_.push_back(
        std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_.File(""), "unit1"));
    ASSERT_TRUE(
        units_.back()->Start(lan_->DeviceNamespace(1), {"--never-ask", "198.18.0.1=" + hostMac}));
    const auto heldEntry = [&] {
        std::string shown;
        zubrel::e2e::Subprocess::Run(
            {"ip", "-n", lan_->DeviceNamespace(1), "neigh", "show", "198.18.0.1"}, &shown);
        return shown;
    };
    EXPECT_NE(heldEntry().find("lladdr " + hostMac + " PERMANENT"), std::string::npos)
        << heldEntry();

    const std::string image = Image("held.BIN", 5);
    JsonLines(Flash({"program", image, "--all", "--yes", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Unit(1).Payload(), ExpectedPayload(images_[0]));

    units_.back()->Stop();
    EXPECT_EQ(heldEntry().find("PERMANENT"), std::string::npos) << heldEntry();
}

// The README's wired-and-Wi-Fi case with a device that never asks: the kernel asks for it afresh
// through each port, and it is one unit.
TEST_F(UnitsBehindPortsTest, oneDeviceThatNeverAsksBehindTwoPortsOfOneLanIsOneUnit) {
    LanLayout layout{1};
    layout.ports = ToolPorts::TwoOnOneLan;
    Build(layout);
    ASSERT_TRUE(lan_->NeverAsks(1)) << lan_->Error();
    const std::string image = Image("asks.BIN", 5);

    Flash({"program", image});
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Unit(1).Payload(), ExpectedPayload(images_[0]));
}

// Strict reverse-path filtering on a port whose subnet the kernel routes through another drops
// the answers behind it: the operator is told which setting and what value lets them in.
TEST_F(UnitsBehindPortsTest, strictReversePathFilteringOnAPortIsNamed) {
    BuildStation(3);
    Plug(3, kShared);
    ASSERT_TRUE(lan_->InToolHost("echo 1 > /proc/sys/net/ipv4/conf/eth2/rp_filter"));

    Flash({"list", "--interface", "eth2"});
    EXPECT_EQ(last_.status, 4);
    EXPECT_NE(last_.err.find("net.ipv4.conf.eth2.rp_filter=1"), std::string::npos) << last_.err;
    EXPECT_NE(last_.err.find("sysctl -w net.ipv4.conf.eth2.rp_filter=2"), std::string::npos)
        << last_.err;
    // Said once, not per port nor per answer.
    EXPECT_EQ(last_.err.find("rp_filter=1"), last_.err.rfind("rp_filter=1")) << last_.err;
}

// A unit that answers the probe but takes no connection: the error names the port the session
// really went out through.
TEST_F(UnitsBehindPortsTest, aSessionsErrorNamesThePortItUsed) {
    BuildStation(3);
    Plug(3, kShared, {"--no-session"});

    const Events events = JsonLines(Flash({"program", Image("none.BIN", 6), "--json"}));
    EXPECT_EQ(last_.status, 1) << last_.err;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["outcome"], "connect-error") << events.back().dump();
    EXPECT_EQ(events.back()["interface"], "eth2");
    const CapturedRun text = Flash({"program", folder_.File("none.BIN")});
    EXPECT_NE(text.out.find("on eth2: Connect error!!"), std::string::npos) << text.out;
}

// A technician who gives every port the same host address (each port is its own LAN): each
// port's unit answers through its own port and is flashed through it, neither merged into the
// other nor credited to the other port.
TEST_F(UnitsBehindPortsTest, twoPortsGivenOneHostAddressEachReachTheirOwnUnit) {
    BuildStation(2);
    ASSERT_TRUE(lan_->InToolHost("ip addr flush dev eth1 && ip addr add " +
                                 std::string(NamespaceLan::kToolAddress) + "/24 dev eth1"));
    const std::string macs[] = {"02:00:5e:10:00:01", "02:00:5e:10:00:02"};
    for (int lan = 1; lan <= 2; ++lan) Plug(lan, kShared, {}, macs[lan - 1]);

    const Events answers = JsonLines(Flash({"list", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    ASSERT_EQ(answers.size(), 2u) << last_.out;
    EXPECT_NE(answers[0]["interface"], answers[1]["interface"]) << last_.out;
    ASSERT_TRUE(answers[0].contains("mac") && answers[1].contains("mac")) << last_.out;
    EXPECT_NE(answers[0]["mac"], answers[1]["mac"]);
    for (const Json& answer : answers) {
        EXPECT_EQ(answer["mac"], macs[answer["interface"] == "eth0" ? 0 : 1]) << answer.dump();
    }

    const Events events =
        JsonLines(Flash({"program", Image("same.BIN", 4), "--all", "--yes", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    for (int unit = 1; unit <= 2; ++unit) {
        EXPECT_EQ(Connections(unit), 1) << unit;
        EXPECT_EQ(Unit(unit).Payload(), ExpectedPayload(images_[0])) << unit;
    }
}

// A port that is up without a carrier (nothing plugged into its fixture) is listed, without a
// link, and with one as soon as its link comes up.
TEST_F(UnitsBehindPortsTest, aPortWithoutCarrierIsListedWithoutLinkUntilItsLinkComesUp) {
    Build(LanLayout{0});
    ASSERT_TRUE(lan_->InToolHost(
        "ip link add fixture type veth peer name plug && ip addr add 198.18.9.1/24 dev fixture"
        " && ip link set fixture up"));
    const auto listed = [&](const std::string& name) {
        zubrel::e2e::NetnsScope tool(lan_->ToolNamespace());
        EXPECT_TRUE(tool.Entered());
        zubrel::BsdDatagramSocket socket;
        for (const zubrel::BroadcastInterface& port : socket.BroadcastInterfaces()) {
            if (port.name == name) return std::optional<zubrel::BroadcastInterface>(port);
        }
        return std::optional<zubrel::BroadcastInterface>();
    };
    const std::optional<zubrel::BroadcastInterface> waiting = listed("fixture");
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->address, "198.18.9.1");
    EXPECT_FALSE(waiting->linkUp);
    ASSERT_TRUE(listed("eth0").has_value());
    EXPECT_TRUE(listed("eth0")->linkUp);

    ASSERT_TRUE(lan_->InToolHost("ip link set plug up"));
    bool up = false;
    for (int tries = 0; tries < 40 && !up; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        up = listed("fixture").value_or(zubrel::BroadcastInterface{}).linkUp;
    }
    EXPECT_TRUE(up);
}

// Two units at one address, each with its own link-layer address, send a datagram each from
// one port: the tap names each datagram by its own frame, so a frame it matched is gone before
// the next datagram is asked about.
TEST_F(UnitsBehindPortsTest, theFrameTapNamesEachDatagramByItsOwnFrame) {
    LanLayout layout{2};
    layout.devicesAtFirstAddress = 1;
    Build(layout);
    const std::vector<std::string> macs = {"02:00:5e:20:00:01", "02:00:5e:20:00:02"};
    for (int unit = 1; unit <= 2; ++unit) {
        ASSERT_TRUE(lan_->SetDeviceMac(unit, macs[unit - 1])) << lan_->Error();
    }
    zubrel::e2e::NetnsScope tool(lan_->ToolNamespace());
    ASSERT_TRUE(tool.Entered());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t size = sizeof local;
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    const std::uint16_t port = ntohs(local.sin_port);
    const auto tap = zubrel::FrameTap::Open(port);
    ASSERT_TRUE(tap) << "no packet socket: needs CAP_NET_RAW";
    for (int unit = 1; unit <= 2; ++unit) {
        const std::string send =
            "import socket; s = socket.socket(socket.AF_INET, "
            "socket.SOCK_DGRAM); s.bind(('', 4000)); s.sendto(b'x', ('" +
            std::string(NamespaceLan::kToolAddress) + "', " + std::to_string(port) + "))";
        ASSERT_EQ(zubrel::e2e::Subprocess::Run(
                      {"ip", "netns", "exec", lan_->DeviceNamespace(unit), "python3", "-c", send}),
                  0);
    }
    for (int unit = 1; unit <= 2; ++unit) {
        char byte = 0;
        ASSERT_EQ(::recv(fd, &byte, 1, 0), 1);
        EXPECT_EQ(tap->SourceOf(kShared, 4000), macs[unit - 1]) << "datagram " << unit;
    }
    ::close(fd);
}

// The connection's own SYN-ACK names the unit it reached, read by the session socket before it
// sends anything.
TEST_F(UnitsBehindPortsTest, theSessionSocketNamesTheUnitItsConnectionReached) {
    Build(LanLayout{1});
    const std::string mac = "02:00:5e:20:00:03";
    ASSERT_TRUE(lan_->SetDeviceMac(1, mac)) << lan_->Error();
    zubrel::e2e::NetnsScope tool(lan_->ToolNamespace());
    ASSERT_TRUE(tool.Entered());
    zubrel::BsdDatagramSocket probe;
    std::vector<zubrel::BroadcastInterface> ports = probe.BroadcastInterfaces();
    ASSERT_EQ(ports.size(), 1u);
    {
        const auto tap = zubrel::HandshakeTap::Open(ports[0].index, kShared, 80);
        ASSERT_TRUE(tap) << "no packet socket: needs CAP_NET_RAW";
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in unit{};
        unit.sin_family = AF_INET;
        unit.sin_port = htons(80);
        ::inet_aton(kShared.c_str(), &unit.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&unit), sizeof unit), 0);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
        EXPECT_EQ(tap->SourceFor(ntohs(local.sin_port)), mac) << "the SYN-ACK's frame";
        EXPECT_EQ(tap->SourceFor(ntohs(local.sin_port)), "") << "one SYN-ACK, taken once";
        ::close(fd);
    }
    zubrel::BsdStreamSocket session;
    session.SetSilenceLimit(std::chrono::seconds(5));
    ASSERT_TRUE(session.Create());
    ASSERT_TRUE(session.BindToInterface(ports[0]));
    ASSERT_TRUE(session.Connect(kShared, 80));
    EXPECT_EQ(session.PeerLinkAddress(), mac);
}

}  // namespace
