// Discovery against a scripted datagram socket: the probe, the reply test, the listening loop
// and the socket's life.
#include <gtest/gtest.h>

#include <thread>

#include "devicelink/Discovery.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::RecordingWindow;
using testing::ScriptedDatagramSocket;
using testing::SocketOp;

Bytes Reply(std::size_t size = 20, std::uint8_t byte2 = 0x30, std::uint8_t byte3 = 0x39) {
    Bytes reply(size, 0xA5);
    if (size > 2) reply[2] = byte2;
    if (size > 3) reply[3] = byte3;
    return reply;
}

class DetectDevicesTest : public ::testing::Test {
protected:
    int Detect() { return DetectDevices(socket, window, settings); }

    ScriptedDatagramSocket socket;
    RecordingWindow window;
    DeviceLinkSettings settings;
};

TEST(SwapBytes16Test, ExchangesTheTwoBytes) {
    EXPECT_EQ(SwapBytes16(0x4321), 0x2143);
    EXPECT_EQ(SwapBytes16(0x3039), 0x3930);
    EXPECT_EQ(SwapBytes16(0x00FF), 0xFF00);
    EXPECT_EQ(SwapBytes16(SwapBytes16(0xBEEF)), 0xBEEF);
}

TEST_F(DetectDevicesTest, BroadcastsTheProbeOnceToTheLimitedBroadcastAddressPort36) {
    Detect();

    const Bytes probe = {0x43, 0x21, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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
    EXPECT_EQ(socket.WaitTimeouts(),
              (std::vector<std::chrono::milliseconds>(2, settings.discoverySilence)));
}

TEST_F(DetectDevicesTest, WaitsOneSecondAfreshBeforeEveryReply) {
    for (int i = 0; i < 3; ++i) socket.QueueReply(Reply());
    Detect();
    EXPECT_EQ(socket.WaitTimeouts(),
              (std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1000))));
}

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

    EXPECT_EQ(window.Texts(), GetParam().texts);
    // Every datagram, counted or not, started a wait of its own; the last wait was silent.
    EXPECT_EQ(socket.WaitTimeouts().size(), GetParam().replies.size() + 1);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(socket.Closes(), 1);
}

const std::vector<std::string> kWaiting = {status::kWaitingForLogin};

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
    EXPECT_EQ(socket.WaitTimeouts().size(), 3u);
}

struct StartFailureCase {
    const char* name;
    SocketOp failing;
    const char* text;
};

class DetectDevicesStartFailureTest : public DetectDevicesTest,
                                      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(DetectDevicesStartFailureTest, ReportsTheFailureSendsNothingAndLeavesNothingOpen) {
    socket.FailNext(GetParam().failing);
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

TEST_F(DetectDevicesTest, ListensAsUsualWhenBroadcastOrTheProbeFails) {
    socket.FailNext(SocketOp::EnableBroadcast);
    socket.FailNext(SocketOp::SendTo);
    socket.QueueReply(Reply());

    EXPECT_EQ(Detect(), 1);
    EXPECT_FALSE(socket.IsOpen());
}

TEST_F(DetectDevicesTest, ClosesTheSocketBeforeShowingWaitingForLogin) {
    socket.QueueReply(Reply());
    bool openWhenWritten = true;
    window.OnText([&](WindowField, const std::string&) { openWhenWritten = socket.IsOpen(); });

    Detect();

    EXPECT_FALSE(openWhenWritten);
}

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
    socket.QueueReply(Reply());
    EXPECT_EQ(Detect(), 1);
    EXPECT_EQ(socket.SentDatagrams().size(), 1u);
}

TEST_F(DetectDevicesTest, AnInjectedBroadcastAddressKeepsTheSinglePlainSend) {
    socket.SetInterfaces(kTwoPorts);
    settings.broadcastAddress = "127.255.255.255";

    Detect();

    ASSERT_EQ(socket.SentDatagrams().size(), 1u);
    EXPECT_EQ(socket.SentDatagrams()[0].through, "");
}

// Each interface carries one probe: a device answers once through every interface that
// reaches it, so more answers from one address through one interface are more units there.
TEST_F(DetectDevicesTest, CountsPerAddressTheMostAnswersThroughAnyOneInterface) {
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.11", "wlan0"});  // the same device through the other port
    socket.QueueReply(Reply(20, 0x39, 0x30), {"198.18.0.12", "eth0"});  // not a device's answer
    socket.QueueReply(Reply(), {"198.18.0.111", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.111", "wlan0"});
    socket.QueueReply(Reply(), {"198.18.0.111", "eth0"});  // two new units at one address
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), 3);

    ASSERT_EQ(answering.size(), 2u);
    EXPECT_EQ(answering[0].address, "198.18.0.11");
    EXPECT_EQ(answering[0].interfaceName, "eth0");
    EXPECT_EQ(answering[0].devices, 1);
    EXPECT_EQ(answering[1].address, "198.18.0.111");
    EXPECT_EQ(answering[1].devices, 2);
    EXPECT_EQ(DevicesAnsweringFrom(answering, "198.18.0.111"), 2);
    EXPECT_EQ(DevicesAnsweringFrom(answering, "198.18.0.12"), 0);
    EXPECT_TRUE(window.Texts().empty());
}

// Nothing tells a device that answers one probe twice from two units at its address.
TEST_F(DetectDevicesTest, TwoAnswersFromOneAddressThroughOneInterfaceAreTwoDevices) {
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});

    EXPECT_EQ(Detect(), 2);
    EXPECT_TRUE(window.Texts().empty());
}

TEST_F(DetectDevicesTest, AwaitedAddressesEndTheListeningShortlyAfterTheLastOfThemAnswered) {
    const AwaitedAddresses awaited{{"198.18.0.11", "198.18.0.13"}};
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.12", "eth0"});
    socket.QueueReply(Reply(), {"198.18.0.13", "eth0"});
    std::vector<AnsweringDevice> answering;

    EXPECT_EQ(DetectDevices(socket, window, settings, &answering, &awaited), 3);

    // A full second of silence until both have answered, then at most the settling time.
    const std::vector<std::chrono::milliseconds> waits = socket.WaitTimeouts();
    ASSERT_EQ(waits.size(), 4u);
    EXPECT_EQ(waits[2], settings.discoverySilence);
    EXPECT_LE(waits[3], awaited.settle);
    EXPECT_GT(waits[3].count(), 100);
}

TEST_F(DetectDevicesTest, AnAwaitedAddressThatNeverAnswersLeavesTheSecondOfSilence) {
    const AwaitedAddresses awaited{{"198.18.0.11", "198.18.0.99"}};
    socket.QueueReply(Reply(), {"198.18.0.11", "eth0"});

    DetectDevices(socket, window, settings, nullptr, &awaited);

    EXPECT_EQ(socket.WaitTimeouts(),
              (std::vector<std::chrono::milliseconds>(2, settings.discoverySilence)));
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
    int WaitReadable(std::chrono::milliseconds) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return 1;
    }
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
    int Senders() const { return senders_; }

private:
    bool open_ = false;
    int senders_ = 0;
};

TEST(DetectDevicesFloodTest, EndsAfterTheLongestListeningTimeWithTheCountItHas) {
    FloodingSocket socket;
    RecordingWindow window;
    DeviceLinkSettings settings;
    settings.discoveryLongest = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();

    const int count = DetectDevices(socket, window, settings);

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(1300));
    EXPECT_GT(count, 1);
    EXPECT_EQ(count, std::min(socket.Senders(), 250 * 250));
    EXPECT_FALSE(socket.IsOpen());
}

}  // namespace
}  // namespace zubrel
