// Discovery against a scripted datagram socket: the probe, the reply test, the listening loop
// and the socket's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "devicelink/Discovery.h"
#include "devicelink/ReversePathFilter.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::RecordingWindow;
using testing::ScriptedDatagramSocket;
using testing::SocketOp;

// Fills the whole datagram with 0xA5 so that bytes 2 and 3 alone decide whether it counts; the
// defaults 0x30 0x39 make a reply that counts. The size guards let tests build datagrams too short
// to hold those bytes: Reply(3) carries 0x30 at byte 2 and has no byte 3, and Reply(2) carries
// neither.
Bytes Reply(std::size_t size = 20, std::uint8_t byte2 = 0x30, std::uint8_t byte3 = 0x39) {
    Bytes reply(size, 0xA5);
    if (size > 2) reply[2] = byte2;
    if (size > 3) reply[3] = byte3;
    return reply;
}

// GoogleTest builds a new fixture for each test, so the socket's script, the window's record and
// the settings start fresh every time. A test scripts the socket and changes the settings first,
// then calls Detect(), which returns only once the listening has ended.
class DetectDevicesTest : public ::testing::Test {
protected:
    // Leaves out the optional list of answering devices; tests that check the list call
    // DetectDevices themselves with a fourth argument.
    int Detect() { return DetectDevices(socket, window, settings); }

    ScriptedDatagramSocket socket;
    RecordingWindow window;
    DeviceLinkSettings settings;
};

TEST(SwapBytes16Test, ExchangesTheTwoBytes) {
    EXPECT_EQ(SwapBytes16(0x4321), 0x2143);
    EXPECT_EQ(SwapBytes16(0x3039), 0x3930);
    EXPECT_EQ(SwapBytes16(0x00FF), 0xFF00);
    // Swapping twice gives the value back, so the same function serves both directions of a
    // conversion.
    EXPECT_EQ(SwapBytes16(SwapBytes16(0xBEEF)), 0xBEEF);
}

TEST_F(DetectDevicesTest, BroadcastsTheProbeOnceToTheLimitedBroadcastAddressPort36) {
    Detect();

    // The expected bytes are spelt out in wire order, so the check holds whatever the host's byte
    // order. Bytes 2 and 3 are 30 39, the same pair that makes a reply count.
    const Bytes probe = {0x43, 0x21, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Stops the test here if nothing was sent, because the lines below index the first datagram.
    ASSERT_EQ(socket.SentDatagrams().size(), 1u);
    EXPECT_EQ(socket.SentDatagrams()[0].bytes, probe);
    EXPECT_EQ(socket.SentDatagrams()[0].address, "255.255.255.255");
    EXPECT_EQ(socket.SentDatagrams()[0].port, 36);
    EXPECT_TRUE(socket.BroadcastEnabled());
}

TEST_F(DetectDevicesTest, SendsTheProbeToAnInjectedEndpointAndWaitsTheInjectedSilence) {
    settings.broadcastAddress = "127.255.255.255";
    settings.discoveryPort = 47001;
    settings.discoverySilence = std::chrono::milliseconds(120);
    socket.QueueReply(Reply());

    Detect();

    EXPECT_EQ(socket.SentDatagrams().at(0).address, "127.255.255.255");
    EXPECT_EQ(socket.SentDatagrams().at(0).port, 47001);
    // Two waits: the first delivers the queued reply, the second runs out in silence and ends the
    // listening. Both must carry the injected 120 ms.
    EXPECT_EQ(socket.WaitTimeouts(),
              (std::vector<std::chrono::milliseconds>(2, settings.discoverySilence)));
}

TEST_F(DetectDevicesTest, WaitsOneSecondAfreshBeforeEveryReply) {
    for (int i = 0; i < 3; ++i) socket.QueueReply(Reply());
    Detect();
    // Three replies make four waits, the last one silent. Each must be given the full 1000 ms of
    // the default settings; a single deadline shared by all replies would show up here as
    // shrinking timeouts.
    EXPECT_EQ(socket.WaitTimeouts(),
              (std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1000))));
}

// One scripted conversation and its outcome. The replies are delivered in the order listed, and
// texts is everything the window must have been given, so an empty list means that nothing may be
// written at all.
struct CountCase {
    const char* name;
    std::vector<Bytes> replies;
    int count;
    std::vector<std::string> texts;
};

class DetectDevicesCountTest : public DetectDevicesTest,
                               public ::testing::WithParamInterface<CountCase> {};

TEST_P(DetectDevicesCountTest, CountsRepliesByTheirBytes2And3) {
    for (const Bytes& reply : GetParam().replies) socket.QueueReply(reply);

    EXPECT_EQ(Detect(), GetParam().count);

    // The waiting text belongs to a count of exactly one. With no device, or with two or more, the
    // window must stay untouched.
    EXPECT_EQ(window.Texts(), GetParam().texts);
    // Every datagram, counted or not, started a wait of its own; the last wait was silent.
    EXPECT_EQ(socket.WaitTimeouts().size(), GetParam().replies.size() + 1);
    EXPECT_FALSE(socket.IsOpen());
    // Exactly one close: the socket is neither left open nor closed a second time on the way out.
    EXPECT_EQ(socket.Closes(), 1);
}

const std::vector<std::string> kWaiting = {status::kWaitingForLogin};

// The rows probe the edges of the reply test: the right two bytes in the wrong order do not count,
// four bytes are the shortest reply that does, and 64 bytes still make one device. The lambda
// turns each row's name into the test's suffix, so names must be unique in the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, DetectDevicesCountTest,
    ::testing::Values(
        CountCase{"NoDevice", {}, 0, {}}, CountCase{"OneDevice", {Reply()}, 1, kWaiting},
        CountCase{"TwoDevices", {Reply(), Reply()}, 2, {}},
        CountCase{"ThreeDevices", {Reply(), Reply(), Reply()}, 3, {}},
        CountCase{"SwappedBytesNotCounted", {Reply(20, 0x39, 0x30)}, 0, {}},
        CountCase{"SwappedBytesBesideOneDevice", {Reply(20, 0x39, 0x30), Reply()}, 1, kWaiting},
        CountCase{"OnlyBytes2And3Matter", {Bytes{0xFF, 0xFF, 0x30, 0x39}}, 1, kWaiting},
        CountCase{"LongReplyCountsOnce", {Reply(64)}, 1, kWaiting},
        CountCase{"EmptyDatagramNotCounted", {Bytes{}}, 0, {}},
        CountCase{"ThreeByteReplyNotCounted", {Reply(3)}, 0, {}},
        // The buffer still holds 30 39 from the reply before; a short one must not reuse it.
        CountCase{"ShortReplyAfterACountedOne", {Reply(), Reply(2), Reply(3)}, 1, kWaiting}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// The reply queued behind the failure shows that the loop really stops: it is still in the queue
// afterwards. The failure does not discard what was heard before it, so the count of 1 still
// brings up the waiting text, and the socket is closed as usual.
TEST_F(DetectDevicesTest, AFailedWaitEndsTheListeningWithTheCountSoFar) {
    socket.QueueReply(Reply());
    socket.QueueWaitFailure();
    socket.QueueReply(Reply());

    EXPECT_EQ(Detect(), 1);
    EXPECT_EQ(window.Field(), status::kWaitingForLogin);
    EXPECT_EQ(socket.RepliesLeft(), 1u);
    EXPECT_FALSE(socket.IsOpen());
}

TEST_F(DetectDevicesTest, AReceiveThatTakesNoDatagramIsSkippedAndListeningGoesOn) {
    socket.QueueReply(Reply());
    socket.FailNext(SocketOp::ReceiveFrom);

    EXPECT_EQ(Detect(), 1);
    // The first wait leads to the failed receive, which leaves the reply queued; the second leads
    // to the receive that counts it; the third is silent. A failed receive therefore costs one
    // round and does not end the loop.
    EXPECT_EQ(socket.WaitTimeouts().size(), 3u);
}

// A step that must succeed before anything can be sent, and the one text the window shows when it
// fails.
struct StartFailureCase {
    const char* name;
    SocketOp failing;
    const char* text;
};

class DetectDevicesStartFailureTest : public DetectDevicesTest,
                                      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(DetectDevicesStartFailureTest, ReportsTheFailureSendsNothingAndLeavesNothingOpen) {
    socket.FailNext(GetParam().failing);
    // A reply is ready on purpose: if listening started despite the failure, the count would be 1
    // and not 0.
    socket.QueueReply(Reply());

    EXPECT_EQ(Detect(), 0);

    EXPECT_EQ(window.Texts(), std::vector<std::string>{GetParam().text});
    EXPECT_TRUE(socket.SentDatagrams().empty());
    EXPECT_TRUE(socket.WaitTimeouts().empty());
    EXPECT_FALSE(socket.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DetectDevicesStartFailureTest,
    ::testing::Values(StartFailureCase{"SocketLayer", SocketOp::StartSocketLayer,
                                       status::kSocketInitError},
                      StartFailureCase{"Open", SocketOp::Open, status::kSocketCreateError}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

// Unlike a failure to start or open the socket, a failure of these two steps is not fatal.
// Listening goes ahead and the queued reply is still counted.
TEST_F(DetectDevicesTest, ListensAsUsualWhenBroadcastOrTheProbeFails) {
    socket.FailNext(SocketOp::EnableBroadcast);
    socket.FailNext(SocketOp::SendTo);
    socket.QueueReply(Reply());

    EXPECT_EQ(Detect(), 1);
    EXPECT_FALSE(socket.IsOpen());
}

TEST_F(DetectDevicesTest, ClosesTheSocketBeforeShowingWaitingForLogin) {
    socket.QueueReply(Reply());
    // Starts as true so that the test also fails if the window is never written to, since only the
    // callback can set it to false.
    bool openWhenWritten = true;
    window.OnText([&](WindowField, const std::string&) { openWhenWritten = socket.IsOpen(); });

    Detect();

    EXPECT_FALSE(openWhenWritten);
}

// Runs both calls on the same socket object. The second must return 2 and not 3, so the count
// starts again from zero, and each call opens, probes and closes once.
TEST_F(DetectDevicesTest, TwoCallsInARowBothWork) {
    socket.QueueReply(Reply());
    EXPECT_EQ(Detect(), 1);
    socket.QueueReply(Reply());
    socket.QueueReply(Reply());
    EXPECT_EQ(Detect(), 2);

    EXPECT_EQ(socket.Opens(), 2);
    EXPECT_EQ(socket.Closes(), 2);
    EXPECT_EQ(socket.SentDatagrams().size(), 2u);
}

// Interface name, interface number and the host's address on it. Probes are expected to leave in
// this order, because the test below compares them index by index.
const std::vector<BroadcastInterface> kTwoPorts = {{"eth0", 2, "198.18.0.1"},
                                                   {"wlan0", 3, "198.18.1.1"}};

TEST_F(DetectDevicesTest, SendsTheSameProbeThroughEveryInterfaceThatCanBroadcast) {
    socket.SetInterfaces(kTwoPorts);

    Detect();

    ASSERT_EQ(socket.SentDatagrams().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(socket.SentDatagrams()[i].through, kTwoPorts[i].name);
        EXPECT_EQ(socket.SentDatagrams()[i].address, "255.255.255.255");
        EXPECT_EQ(socket.SentDatagrams()[i].port, 36);
        // Compares each datagram with the first, so the probe must not vary with the interface it
        // leaves through.
        EXPECT_EQ(socket.SentDatagrams()[i].bytes, socket.SentDatagrams()[0].bytes);
    }
    // One silence ends the listening, however many interfaces the probe went through.
    EXPECT_EQ(socket.WaitTimeouts().size(), 1u);
}

TEST_F(DetectDevicesTest, ANamedInterfaceIsTheOnlyOneTheProbeLeavesThrough) {
    socket.SetInterfaces(kTwoPorts);
    settings.probeInterface = "wlan0";
    Detect();
    ASSERT_EQ(socket.SentDatagrams().size(), 1u);
    EXPECT_EQ(socket.SentDatagrams()[0].through, "wlan0");

    // A name the host does not have sends nothing at all, not the routing table's way.
    settings.probeInterface = "eth9";
    // The missing interface stops the sending but not the listening, so this reply is still
    // counted.
    socket.QueueReply(Reply());
    EXPECT_EQ(Detect(), 1);
    // The record of sent datagrams runs on over both calls, so a size of 1 means that the second
    // call added nothing.
    EXPECT_EQ(socket.SentDatagrams().size(), 1u);
}

TEST_F(DetectDevicesTest, AnInjectedBroadcastAddressKeepsTheSinglePlainSend) {
    socket.SetInterfaces(kTwoPorts);
    settings.broadcastAddress = "127.255.255.255";

    Detect();

    ASSERT_EQ(socket.SentDatagrams().size(), 1u);
    // An empty name marks a plain send that was not tied to an interface. Changing the broadcast
    // address is enough to bypass the interface list, even though two interfaces are available.
    EXPECT_EQ(socket.SentDatagrams()[0].through, "");
}

// Nothing tells a device that answers one probe twice from two units at its address.
TEST_F(DetectDevicesTest, TwoAnswersFromOneAddressThroughOneInterfaceAreTwoDevices) {
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});

    EXPECT_EQ(Detect(), 2);
    EXPECT_TRUE(window.Texts().empty());
}

// An answer, the interface whose probe it answers (and the one it came in through, where
// known), and the neighbour table after the exchange.
struct Heard {
    std::string address;
    std::string through;
    // Empty means that the arrival port is unknown; the default lets most rows give just the
    // address and the probed interface.
    std::string arrived = {};
};
// An entry belongs to an interface and an address together, so the same address can have one
// link-layer address on eth0 and another on eth1. That difference is what separates two units
// sharing an address.
struct Neighbour {
    std::string on;
    std::string address;
    std::string mac;
    bool stale = false;  // learnt before the probe went out
};
// What one entry of the answering list should say.
struct UnitSeen {
    std::string address;
    // The order matters: in the rows where the unit answered through two ports, the one chosen for
    // the session comes first, as in "eth1, eth0" with a session through eth1.
    std::string interfaces;  // InterfacesOf
    // Empty when no link-layer address can be tied to the unit, either because none was confirmed
    // or because several units answered the same port's probe.
    std::string mac;
    // How many units this one entry stands for. Two answers to one port's probe give a single
    // entry with 2 here, and the sum over a row's entries equals its count.
    int devices;
    // Set on both entries when one address answered through two ports and the link-layer addresses
    // known cannot settle whether that is one unit or two.
    bool ambiguous;
    std::string sessionThrough;
};
// Rows are filled in by position, so a row that needs one of the later defaulted members must
// spell out those before it. The routed row gives {} and 0 only to reach its interface number 3.
struct UnitCase {
    const char* name;
    std::string probeInterface;  // --interface
    std::vector<Heard> answers;
    std::vector<Neighbour> neighbours;
    int count;
    std::vector<UnitSeen> units;
    // Addresses on ports whose probe alone is answered, and what the table then holds.
    std::vector<Neighbour> answersAlone = {};
    std::size_t probesAlone = 0;  // probes sent to one address, to confirm an old entry
    unsigned routedThrough = 0;   // the interface number the routing table takes to the unit
};

class DetectUnitsTest : public DetectDevicesTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(DetectUnitsTest, TellsUnitsApartByTheProbeTheyAnswerAndTheirLinkLayerAddress) {
    // The numbers 2, 3 and 4 are what routedThrough refers to, so a row with 3 routes the unit
    // through eth1.
    socket.SetInterfaces(
        {{"eth0", 2, "198.18.0.1"}, {"eth1", 3, "198.18.0.2"}, {"eth2", 4, "198.18.0.3"}});
    settings.probeInterface = GetParam().probeInterface;
    // Answers are queued in row order. The expected entries follow the order in which units first
    // answered, not the order of the interfaces: the row with eth2's answer before eth0's lists
    // eth2's unit first.
    for (const Heard& heard : GetParam().answers) {
        socket.QueueReply(Reply(), {heard.address, heard.through, heard.arrived});
    }
    for (const Neighbour& n : GetParam().neighbours) {
        // The last argument is the entry's age. An hour puts it well before the probe, so it may
        // describe an earlier unit and has to be confirmed; zero makes it as fresh as the exchange
        // itself.
        socket.SetNeighbour(n.on, n.address, n.mac,
                            n.stale
                                ? std::optional<std::chrono::milliseconds>(std::chrono::hours(1))
                                : std::chrono::milliseconds(0));
    }
    for (const Neighbour& n : GetParam().answersAlone) {
        socket.AnswerProbeAlone(n.on, n.address, n.mac);
    }
    if (GetParam().routedThrough != 0) {
        // The route is set for the first answer's address, so a row with an interface number here
        // must have at least one answer.
        socket.SetRoute(GetParam().answers.front().address, GetParam().routedThrough);
    }
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), GetParam().count);

    // Flattens each entry into plain strings and numbers, so that the loop below can compare it
    // field by field and a failure names the field and the entry's index.
    std::vector<UnitSeen> seen;
    for (const AnsweringDevice& unit : answering) {
        seen.push_back({unit.address, InterfacesOf(unit), unit.mac, unit.devices, unit.ambiguous,
                        unit.sessionThrough.name});
    }
    // The loop indexes the expected entries by the number seen, so differing sizes must stop the
    // test before it.
    ASSERT_EQ(seen.size(), GetParam().units.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const UnitSeen& want = GetParam().units[i];
        EXPECT_EQ(seen[i].address, want.address) << i;
        EXPECT_EQ(seen[i].interfaces, want.interfaces) << i;
        EXPECT_EQ(seen[i].mac, want.mac) << i;
        EXPECT_EQ(seen[i].devices, want.devices) << i;
        EXPECT_EQ(seen[i].ambiguous, want.ambiguous) << i;
        EXPECT_EQ(seen[i].sessionThrough, want.sessionThrough) << i;
    }
    const auto alone = std::count_if(
        socket.SentDatagrams().begin(), socket.SentDatagrams().end(),
        [](const ScriptedDatagramSocket::Sent& sent) { return sent.address != "255.255.255.255"; });
    EXPECT_EQ(static_cast<std::size_t>(alone), GetParam().probesAlone);
    if (GetParam().count == 1) {
        EXPECT_EQ(window.Field(), status::kWaitingForLogin);
    }
}

// The leading 02 marks locally administered addresses. kMacGone belongs to a unit that no longer
// answers, found only in old table entries.
constexpr char kMacA[] = "02:00:00:00:00:0a";
constexpr char kMacB[] = "02:00:00:00:00:0b";
constexpr char kMacGone[] = "02:00:00:00:00:0c";
// Nearly every answer uses this one address, so the address alone cannot tell the units apart.
const std::string kUnit = "198.18.0.11";

// Equal link-layer addresses on two ports merge into one unit, different ones make two. A probe
// alone goes out only for a port whose entry is missing or old, and only where the address
// answered through several ports: with eth0 fresh and eth1 empty, one is sent. In the last row
// eth0's old entry changes from kMacGone to kMacA during that probe, so it is reported as empty
// and not merged with eth1, although both ports then hold kMacA.
INSTANTIATE_TEST_SUITE_P(
    Answers, DetectUnitsTest,
    ::testing::Values(
        // Wired and Wi-Fi on one LAN: one device, through one of the two ports.
        UnitCase{"OneDeviceBehindTwoPortsOfOneLan",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacA}},
                 1,
                 {{kUnit, "eth0, eth1", kMacA, 1, false, "eth0"}}},
        // Each port's probe answered, but only eth1's answer came back in through its own port:
        // a session bound to eth0 would wait for the device to learn eth0's link-layer address.
        UnitCase{"OfTwoPortsToOneUnitTheOneItsAnswerCameBackThrough",
                 "",
                 {{kUnit, "eth0", "eth1"}, {kUnit, "eth1", "eth1"}},
                 {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacA}},
                 1,
                 {{kUnit, "eth1, eth0", kMacA, 1, false, "eth1"}}},
        // Where the system cannot say which port an answer came in through (Windows), the
        // routing table's port is the one of the two that surely reaches the unit at once.
        UnitCase{"WithoutArrivalPortsTheRoutedOneOfItsPorts",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacA}},
                 1,
                 {{kUnit, "eth1, eth0", kMacA, 1, false, "eth1"}},
                 {},
                 0,
                 3},
        // A flashing station: one unit per port, all at the factory address.
        UnitCase{
            "TwoUnitsAtOneAddressBehindTwoPorts",
            "",
            {{kUnit, "eth0"}, {kUnit, "eth1"}},
            {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacB}},
            2,
            {{kUnit, "eth0", kMacA, 1, false, "eth0"}, {kUnit, "eth1", kMacB, 1, false, "eth1"}}},
        UnitCase{"NoLinkLayerAddressOnOnePortLeavesTheAddressAmbiguous",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacA}},
                 2,
                 {{kUnit, "eth0", kMacA, 1, true, "eth0"}, {kUnit, "eth1", "", 1, true, "eth1"}},
                 {},
                 1},
        // The routing table would send it out through eth0, where nothing answered.
        UnitCase{"ALoneUnitGoesThroughThePortItAnswered",
                 "",
                 {{kUnit, "eth2"}, {"198.18.0.12", "eth0"}},
                 {{"eth2", kUnit, kMacA}, {"eth0", "198.18.0.12", kMacB}},
                 2,
                 {{kUnit, "eth2", kMacA, 1, false, "eth2"},
                  {"198.18.0.12", "eth0", kMacB, 1, false, "eth0"}}},
        // The table holds one address for the last of them; the answers still count.
        UnitCase{"TwoAnswersToOnePortsProbeAreTwoUnitsWhateverTheTableHolds",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth0"}},
                 {{"eth0", kUnit, kMacA}},
                 2,
                 {{kUnit, "eth0", "", 2, false, "eth0"}}},
        UnitCase{"AClashOnOnePortBesideAUnitOnTheOther",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacB}},
                 3,
                 {{kUnit, "eth0", kMacA, 1, false, "eth0"}, {kUnit, "eth1", "", 2, false, "eth1"}}},
        UnitCase{"TheNamedInterfacesUnitGoesThroughIt",
                 "eth1",
                 {{kUnit, "eth1"}},
                 {{"eth1", kUnit, kMacB}},
                 1,
                 {{kUnit, "eth1", kMacB, 1, false, "eth1"}}},
        // Units that never ask for the host's address leave its table as an earlier unit left
        // it: a probe alone through each port goes to that unit's address and nobody answers.
        UnitCase{"OldEntriesOfAUnitGoneTellNothing",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacGone, true}, {"eth1", kUnit, kMacGone, true}},
                 2,
                 {{kUnit, "eth0", "", 1, true, "eth0"}, {kUnit, "eth1", "", 1, true, "eth1"}},
                 {},
                 2},
        // With no entry the kernel asks afresh before the probe alone goes out.
        UnitCase{
            "UnitsThatNeverAskAreToldApartByAProbeAloneThroughEachPort",
            "",
            {{kUnit, "eth0"}, {kUnit, "eth1"}},
            {},
            2,
            {{kUnit, "eth0", kMacA, 1, false, "eth0"}, {kUnit, "eth1", kMacB, 1, false, "eth1"}},
            {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacB}},
            2},
        // An old entry that a probe alone reached is the unit's.
        UnitCase{"ADeviceThatNeverAsksBehindTwoPortsOfOneLanIsOneUnit",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacA, true}, {"eth1", kUnit, kMacA, true}},
                 1,
                 {{kUnit, "eth0, eth1", kMacA, 1, false, "eth0"}},
                 {{"eth0", kUnit, kMacA}, {"eth1", kUnit, kMacA}},
                 2},
        // The probe alone went to the old address; whoever answered, the entry is now another.
        UnitCase{"AnEntryThatChangedWhileBeingConfirmedIsNotTrusted",
                 "",
                 {{kUnit, "eth0"}, {kUnit, "eth1"}},
                 {{"eth0", kUnit, kMacGone, true}, {"eth1", kUnit, kMacA}},
                 2,
                 {{kUnit, "eth0", "", 1, true, "eth0"}, {kUnit, "eth1", kMacA, 1, true, "eth1"}},
                 {{"eth0", kUnit, kMacA}},
                 1}),
    [](const ::testing::TestParamInfo<UnitCase>& info) { return info.param.name; });

// A unit swapped for one that never asks for the host's address: the table's entry is the last
// unit's, moved on by the host's own traffic just after the probe. Only an answer to the probe
// sent to the address alone could prove it, and the new unit never hears that one.
TEST_F(DetectDevicesTest, AnEntryTheHostConfirmedItselfNamesNoUnit) {
    socket.SetInterfaces({{"eth0", 2, "198.18.0.1"}});
    socket.WithoutFrameSources();
    socket.SetNeighbour("eth0", "198.18.0.11", "02:00:00:00:00:0a");  // updated just now
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), 1);

    ASSERT_EQ(answering.size(), 1u);
    EXPECT_EQ(answering[0].mac, "");
    ASSERT_EQ(socket.SentDatagrams().size(), 2u);
    EXPECT_EQ(socket.SentDatagrams()[1].address, "198.18.0.11");
}

// Where the answer's own frame can be read, its source names the unit; the table must name it
// too, as the session goes where the table says. A table still naming the last unit is asked
// afresh, and until the unit's answer replaces the entry, the unit is not named.
TEST_F(DetectDevicesTest, TheAnswersFrameNamesTheUnitOnceTheTableDoes) {
    socket.SetInterfaces({{"eth0", 2, "198.18.0.1"}});
    socket.SetNeighbour("eth0", "198.18.0.11", "02:00:00:00:00:0a", std::chrono::hours(1));
    const auto detect = [&] {
        socket.QueueReply(Reply(), {"198.18.0.11", "eth0", "eth0", "02:00:00:00:00:0b"});
        std::vector<AnsweringDevice> answering;
        EXPECT_EQ(DetectDevices(socket, window, settings, &answering), 1);
        return answering.size() == 1 ? answering[0].mac : "?";
    };

    EXPECT_EQ(detect(), "");  // nobody answered the fresh question
    socket.AnswerWhoHas("eth0", "198.18.0.11", "02:00:00:00:00:0b");
    EXPECT_EQ(detect(), "02:00:00:00:00:0b");
    EXPECT_EQ(socket.Resolves().size(), 2u);
    EXPECT_EQ(detect(), "02:00:00:00:00:0b");  // the table names it now: nothing asked
    EXPECT_EQ(socket.Resolves().size(), 2u);
    for (const auto& sent : socket.SentDatagrams()) {
        EXPECT_NE(sent.address, "198.18.0.11");
    }
}

// Where the system can ask the LAN afresh (Windows' resolve, an ARP request of our own), the
// unit's answer names it and no probe to the address alone is needed; an old entry alone never.
TEST_F(DetectDevicesTest, AFreshAnswerForTheAddressNamesTheUnitWithoutASecondProbe) {
    socket.SetInterfaces({{"eth0", 2, "198.18.0.1"}});
    socket.WithoutFrameSources();
    socket.SetNeighbour("eth0", "198.18.0.11", "02:00:00:00:00:0a", std::nullopt);
    socket.AnswerWhoHas("eth0", "198.18.0.11", "02:00:00:00:00:0b");
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), 1);

    ASSERT_EQ(answering.size(), 1u);
    EXPECT_EQ(answering[0].mac, "02:00:00:00:00:0b");
    EXPECT_EQ(socket.SentDatagrams().size(), 1u);  // the broadcast alone
}

// With one interface there is nothing to choose between, yet the entry must still name it for the
// session.
TEST_F(DetectDevicesTest, OneProbedInterfaceStillBindsTheSessionToIt) {
    socket.SetInterfaces({{"eth0", 2, "198.18.0.1"}});
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), 1);

    EXPECT_EQ(answering.at(0).sessionThrough.name, "eth0");
}

// The injected address means a plain send, so there is no probed interface to look a neighbour up
// on. The lookup is skipped even though the reply's origin names one.
TEST_F(DetectDevicesTest, ThePlainProbesAnswersLookNothingUp) {
    settings.broadcastAddress = "127.255.255.255";
    socket.QueueReply(Reply(), {"127.0.0.1", "lo"});

    EXPECT_EQ(Detect(), 1);

    EXPECT_TRUE(socket.NeighbourLookups().empty());
}

// Answers that never fall silent, from ever new senders.
class FloodingSocket final : public DatagramSocket {
public:
    bool Open() override { return open_ = true; }
    bool EnableBroadcast() override { return true; }
    bool SendTo(const std::uint8_t*, std::size_t, const std::string&, std::uint16_t) override {
        return true;
    }
    bool SendThrough(const BroadcastInterface&, const std::uint8_t*, std::size_t,
                     const std::string&, std::uint16_t) override {
        return true;
    }
    // Ignores the timeout and reports a datagram every time, so silence can never end the
    // listening. The pause of at least 200 microseconds paces the flood: 300 ms allows about 1500
    // replies at most.
    int WaitReadable(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 1;
    }
    // Copies no more than the caller's buffer holds and returns the number of bytes copied, as a
    // real receive would.
    int ReceiveFrom(std::uint8_t* buffer, std::size_t limit, DatagramOrigin& origin) override {
        const Bytes reply = Reply();
        std::copy_n(reply.begin(), std::min(limit, reply.size()), buffer);
        origin.address = "198.18." + std::to_string(senders_ / 250 % 250) + "." +
                         std::to_string(senders_ % 250 + 1);
        ++senders_;
        return static_cast<int>(std::min(limit, reply.size()));
    }
    void Close() override { open_ = false; }
    bool IsOpen() const override { return open_; }
    // The number of datagrams handed out, which runs on past the point where addresses begin to
    // repeat.
    int Senders() const { return senders_; }

private:
    bool open_ = false;
    int senders_ = 0;
};

TEST(DetectDevicesFloodTest, EndsAfterTheLongestListeningTimeWithTheCountItHas) {
    FloodingSocket socket;
    RecordingWindow window;
    DeviceLinkSettings settings;
    // With silence ruled out, this limit is the only thing that can end the call.
    settings.discoveryLongest = std::chrono::milliseconds(300);
    // A steady clock, so a change of the system time during the test cannot distort the measured
    // span.
    const auto start = std::chrono::steady_clock::now();

    const int count = DetectDevices(socket, window, settings);

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    // The upper bound is the 300 ms limit plus 1000 ms, the default silence, which leaves room for
    // a slow machine.
    EXPECT_LT(took, std::chrono::milliseconds(1300));
    EXPECT_GT(count, 1);
    // Every datagram received must be in the count, including the last one before the limit. The
    // cap of 62500 is the number of distinct addresses the socket can produce.
    EXPECT_EQ(count, std::min(socket.Senders(), 250 * 250));
    EXPECT_FALSE(socket.IsOpen());
}

}  // namespace
}  // namespace zubrel

namespace zubrel {
namespace {

// The facts are given by position: the port, the host-wide value, the port's own value, and the
// interface that the port's subnet is routed through, which is empty when no route is known.
struct ReversePathCase {
    const char* name;
    ReversePathFacts facts;
    std::vector<std::string> named;  // settings the note must name with the value 2 after them
};

class ReversePathNoteTest : public ::testing::TestWithParam<ReversePathCase> {};

TEST_P(ReversePathNoteTest, NamesTheStrictSettingsOfAPortWhoseSubnetIsRoutedElsewhere) {
    const std::string note = ReversePathNote(GetParam().facts);
    if (GetParam().named.empty()) {
        EXPECT_EQ(note, "");
        return;
    }
    EXPECT_NE(note.find("behind " + GetParam().facts.port), std::string::npos) << note;
    EXPECT_NE(note.find("through " + GetParam().facts.subnetRoutedThrough), std::string::npos)
        << note;
    for (const std::string& setting : GetParam().named) {
        // As a user the command must be one that works: sysctl -w alone is refused.
        EXPECT_NE(note.find("sudo sysctl -w " + setting + "=2"), std::string::npos) << note;
    }
}

// On Linux, 0 is off, 1 is strict and 2 is loose, and the larger of the host-wide and the port's
// own value applies. With 1 and 0 the result is strict and only the host-wide setting is named;
// with 1 and 2 it is loose and there is no note. Strict filtering calls for a note only if the
// subnet is known to be routed through another interface, so eth0 routed through eth0 and an empty
// route both give none.
INSTANTIATE_TEST_SUITE_P(
    Settings, ReversePathNoteTest,
    ::testing::Values(
        ReversePathCase{"ThePortsOwn", {"eth2", 0, 1, "eth0"}, {"net.ipv4.conf.eth2.rp_filter"}},
        ReversePathCase{"TheHostWide", {"eth2", 1, 0, "eth0"}, {"net.ipv4.conf.all.rp_filter"}},
        ReversePathCase{"Both",
                        {"eth2", 1, 1, "eth0"},
                        {"net.ipv4.conf.all.rp_filter", "net.ipv4.conf.eth2.rp_filter"}},
        // The stricter of the two applies: loose on the port wins over strict for the host.
        ReversePathCase{"LooseOnThePort", {"eth2", 1, 2, "eth0"}, {}},
        ReversePathCase{"Off", {"eth2", 0, 0, "eth0"}, {}},
        ReversePathCase{"TheSubnetRoutedThroughThePortItself", {"eth0", 1, 1, "eth0"}, {}},
        ReversePathCase{"NoRouteKnown", {"eth2", 1, 1, ""}, {}}),
    [](const ::testing::TestParamInfo<ReversePathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zubrel
