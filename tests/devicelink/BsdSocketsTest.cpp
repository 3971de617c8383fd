// The BSD sockets over loopback only: a UDP responder and a TCP device stand in on 127.0.0.1,
// and the broadcast goes to 127.255.255.255, which never leaves this machine. A stand-in waits
// for the tool a few seconds at most, then fails the test saying what it was waiting for, so a
// fault in the tool's bytes fails the test instead of leaving both sides waiting for each other.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/posix/BsdSockets.h"
#include "devicelink/Discovery.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"
#include "support/OfflineNetwork.h"
#include "support/OwnedFd.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel {
namespace {

using testing::Bytes;
using testing::RecordingWindow;
using namespace std::chrono_literals;

constexpr const char kLoopbackBroadcast[] = "127.255.255.255";

using Fd = zubrel::testing::OwnedFd;
using Clock = std::chrono::steady_clock;

// How long a stand-in waits for the tool without progress before it gives up.
constexpr std::chrono::milliseconds kStandInPatience = 5s;

void GaveUp(const std::string& what) { ADD_FAILURE() << "stand-in gave up waiting for " << what; }

// A stand-in that cannot bind its socket would wait for nothing: say so at once.
void BindOrFail(int fd, const sockaddr_in& address) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "stand-in could not bind its socket: " << std::strerror(errno);
    }
}

// Waits until fd has `events` ready, kStandInPatience at most; a signal does not shorten it.
// False when the time ran out (reported as waiting for `what`) or the wait failed.
bool WaitForTool(int fd, short events, const std::string& what) {
    const Clock::time_point deadline = Clock::now() + kStandInPatience;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) {
            GaveUp(what);
            return false;
        }
        if (errno != EINTR) return false;
    }
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// `size` bytes; false when the tool closes, the receive fails or the tool falls silent.
bool ReadExactly(int fd, std::uint8_t* out, std::size_t size, const std::string& what) {
    std::size_t got = 0;
    while (got < size) {
        if (!WaitForTool(fd, POLLIN, what)) return false;
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A line up to and with its "\r\n", `limit` bytes at most; false when it did not arrive whole.
bool ReadLine(int fd, std::string& line, const std::string& what, std::size_t limit = 64) {
    line.clear();
    std::uint8_t c = 0;
    while (line.size() < limit) {
        std::string waitingFor = what;
        waitingFor.append(" (got \"").append(line).append("\" so far)");
        if (!ReadExactly(fd, &c, 1, waitingFor)) return false;
        line += static_cast<char>(c);
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return true;
    }
    ADD_FAILURE() << what << " has no \"\\r\\n\" within " << limit << " bytes";
    return false;
}

// Reads and drops whatever comes until the tool closes the connection.
void WaitForClose(int fd, const std::string& what) {
    std::uint8_t buffer[512];
    for (;;) {
        if (!WaitForTool(fd, POLLIN, what)) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

void SendText(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Answers the first datagram that reaches its port with `replies`, sent back to the sender.
// Bound to any address, as a device is, so that it hears the loopback broadcast.
class UdpResponder {
public:
    explicit UdpResponder(std::vector<Bytes> replies)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        BindOrFail(fd_.get(), any);
        port_ = LocalPort(fd_.get());
        thread_ = std::thread([this, replies = std::move(replies)] {
            if (!WaitForTool(fd_.get(), POLLIN, "the probe")) return;
            Bytes probe(64);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_.get(), probe.data(), probe.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return;
            probe.resize(static_cast<std::size_t>(n));
            received_ = probe;
            for (const Bytes& reply : replies) {
                ::sendto(fd_.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        });
    }
    ~UdpResponder() { Join(); }
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    std::uint16_t Port() const { return port_; }
    // The probe as it arrived; valid after Join().
    const Bytes& Received() const { return received_; }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
    Bytes received_;
    std::thread thread_;
};

// A TCP listener on 127.0.0.1 that serves one connection with `serve`. A test that ends before
// it connected is not reported; one that never connects while the test goes on is.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> serve)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        BindOrFail(fd_.get(), Loopback(0));
        if (::listen(fd_.get(), 1) != 0) ADD_FAILURE() << "stand-in could not listen";
        port_ = LocalPort(fd_.get());
        thread_ = std::thread([this, serve = std::move(serve)] {
            // The destructor's shutdown ends this wait early when the test is over.
            pollfd entry{fd_.get(), POLLIN, 0};
            int ready = 0;
            do {
                ready = ::poll(&entry, 1, static_cast<int>(kStandInPatience.count()));
            } while (ready < 0 && errno == EINTR);
            if (stopping_) return;  // the test ended without a connection; its checks say why
            if (ready == 0) GaveUp("the tool's connection");
            if (ready <= 0) return;
            Fd connection(::accept(fd_.get(), nullptr, nullptr));
            if (connection.get() >= 0) serve(connection.get());
        });
    }
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);  // wakes an accept that never got a connection
        Join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // Waits until the connection has been served.
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    Fd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A loopback port that nobody listens on.
std::uint16_t ClosedPort() {
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    BindOrFail(probe.get(), Loopback(0));
    return LocalPort(probe.get());
}

// Interrupts the constructing thread with a signal after a delay, as a window system's or a
// debugger's signals may interrupt a wait.
class SignalDuringWait {
public:
    explicit SignalDuringWait(std::chrono::milliseconds after) : target_(::pthread_self()) {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this, after] {
            std::this_thread::sleep_for(after);
            ::pthread_kill(target_, SIGUSR1);
        });
    }
    ~SignalDuringWait() {
        thread_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }
    SignalDuringWait(const SignalDuringWait&) = delete;
    SignalDuringWait& operator=(const SignalDuringWait&) = delete;

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::thread thread_;
};

Bytes DeviceReply(std::size_t size = 20) {
    Bytes reply(size, 0x11);
    reply[2] = 0x30;
    reply[3] = 0x39;
    return reply;
}

TEST(BsdDatagramSocketTest, ReceivesNothingAtOnceAndWaitsOutItsTimeout) {
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    std::uint8_t buffer[20];
    DatagramOrigin origin;

    EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), -1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.WaitReadable(100ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
}

TEST(BsdDatagramSocketTest, AnInterruptedWaitGoesOnForTheRestOfItsTimeout) {
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const auto start = std::chrono::steady_clock::now();
    {
        SignalDuringWait signal(100ms);
        EXPECT_EQ(socket.WaitReadable(300ms), 0);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST(BsdDatagramSocketTest, SendsABroadcastOnlyOnceBroadcastIsEnabled) {
    UdpResponder responder({});
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const Bytes probe = {1, 2, 3, 4};

    EXPECT_FALSE(socket.SendTo(probe.data(), probe.size(), kLoopbackBroadcast, responder.Port()));
    ASSERT_TRUE(socket.EnableBroadcast());
    EXPECT_TRUE(socket.SendTo(probe.data(), probe.size(), kLoopbackBroadcast, responder.Port()));

    responder.Join();
    EXPECT_EQ(responder.Received(), probe);
}

TEST(BsdDatagramSocketTest, CutsALongDatagramAtTheLimitAndDropsTheRest) {
    Bytes longReply(64);
    for (std::size_t i = 0; i < longReply.size(); ++i) longReply[i] = static_cast<std::uint8_t>(i);
    UdpResponder responder({longReply});
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const Bytes probe(20, 0);
    ASSERT_TRUE(socket.SendTo(probe.data(), probe.size(), "127.0.0.1", responder.Port()));

    ASSERT_EQ(socket.WaitReadable(5s), 1);
    std::uint8_t buffer[20] = {};
    DatagramOrigin origin;
    EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), 20);
    EXPECT_EQ(Bytes(buffer, buffer + 20), Bytes(longReply.begin(), longReply.begin() + 20));
    EXPECT_EQ(origin.address, "127.0.0.1");
    EXPECT_EQ(origin.interfaceName, "lo");
    EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), -1);
}

TEST(BsdDatagramSocketTest, ClosesIdempotentlyAndOpensAgain) {
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    socket.Close();
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(socket.WaitReadable(10ms), -1);
    EXPECT_TRUE(socket.Open());
    const Bytes probe(20, 0);
    EXPECT_FALSE(socket.SendTo(probe.data(), probe.size(), "not-an-address", 9));
}

class LoopbackDiscoveryTest : public ::testing::TestWithParam<int> {};

// Every reply here comes from 127.0.0.1 through lo: each reply to the one probe is a unit at
// that address, as two new units at one address would answer.
TEST_P(LoopbackDiscoveryTest, CountsTheRespondersToTheLoopbackBroadcast) {
    std::vector<Bytes> replies(static_cast<std::size_t>(GetParam()), DeviceReply());
    if (!replies.empty()) replies.front() = DeviceReply(64);
    UdpResponder responder(replies);
    BsdDatagramSocket socket;
    RecordingWindow window;
    DeviceLinkSettings settings;
    settings.broadcastAddress = kLoopbackBroadcast;
    settings.discoveryPort = responder.Port();
    settings.discoverySilence = 300ms;

    std::vector<AnsweringDevice> answering;
    EXPECT_EQ(DetectDevices(socket, window, settings, &answering), GetParam());

    responder.Join();
    if (GetParam() > 0) {
        ASSERT_EQ(answering.size(), 1u);
        EXPECT_EQ(answering[0].address, "127.0.0.1");
        EXPECT_EQ(answering[0].interfaceName, "lo");
        EXPECT_EQ(answering[0].devices, GetParam());
    }
    const Bytes probe = {0x43, 0x21, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(responder.Received(), probe);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(window.Field(), GetParam() == 1 ? status::kWaitingForLogin : "");
}

INSTANTIATE_TEST_SUITE_P(Devices, LoopbackDiscoveryTest, ::testing::Values(0, 1, 3));

struct AddressCase {
    const char* name;
    const char* address;
};

class StreamConnectTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(StreamConnectTest, ConnectsToADottedAddressOrAHostName) {
    LoopbackServer server([](int fd) { SendText(fd, "hi"); });
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());

    ASSERT_TRUE(socket.Connect(GetParam().address, server.Port()));
    std::uint8_t buffer[16];
    EXPECT_EQ(socket.Receive(buffer, 2), 2);
}

INSTANTIATE_TEST_SUITE_P(Addresses, StreamConnectTest,
                         ::testing::Values(AddressCase{"Dotted", "127.0.0.1"},
                                           AddressCase{"ShortDotted", "127.1"},
                                           AddressCase{"HostName", "localhost"}),
                         [](const auto& info) { return info.param.name; });

TEST(BsdStreamSocketTest, FailsToConnectWhereNobodyListens) {
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect("127.0.0.1", ClosedPort()));
}

TEST(BsdStreamSocketTest, FailsOnANameThatDoesNotResolveOrAnEmptyAddress) {
    // The lookup must not reach the machine's resolver: do it in a namespace of its own.
    const std::string why = zubrel::testing::OfflineNetwork::WhyUnavailable();
    if (!why.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "must run under CI: " << why;
        GTEST_SKIP() << why;
    }
    zubrel::testing::OfflineNetwork offline;
    ASSERT_TRUE(offline.Entered());
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect("no-such-device.invalid", 80));
    EXPECT_FALSE(socket.Connect("", 80));
    EXPECT_FALSE(socket.Connect("   ", 80));
}

TEST(BsdStreamSocketTest, RefusesASecondCreateWhileOpenAndClosesIdempotently) {
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Create());
    EXPECT_TRUE(socket.IsOpen());
    socket.Close();
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
    std::uint8_t byte = 0;
    EXPECT_EQ(socket.Send(&byte, 1), -1);
    EXPECT_EQ(socket.Receive(&byte, 1), -1);
    EXPECT_TRUE(socket.Create());
}

TEST(BsdStreamSocketTest, ReceivesAtMostTheLimitThenZeroWhenThePeerCloses) {
    LoopbackServer server([](int fd) { SendText(fd, "abcdef"); });
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));

    std::uint8_t buffer[16] = {};
    ASSERT_EQ(socket.Receive(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, buffer + 2), "ab");
    std::string rest;
    int n = 0;
    while ((n = socket.Receive(buffer, sizeof buffer)) > 0) rest.append(buffer, buffer + n);
    EXPECT_EQ(rest, "cdef");
    EXPECT_EQ(n, 0);
}

TEST(BsdStreamSocketTest, ReceiveFailsWhenThePeerResets) {
    LoopbackServer server([](int fd) {
        std::uint8_t byte = 0;
        ReadExactly(fd, &byte, 1, "the tool's byte");
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
    const std::uint8_t byte = 1;
    ASSERT_EQ(socket.Send(&byte, 1), 1);

    std::uint8_t buffer[2];
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
}

TEST(BsdStreamSocketTest, CallsTheWaitHookWhileAReceiveWaits) {
    LoopbackServer server([](int fd) {
        std::this_thread::sleep_for(400ms);
        SendText(fd, "x");
    });
    BsdStreamSocket socket;
    std::vector<std::chrono::steady_clock::time_point> calls;
    socket.SetWaitHook([&] { calls.push_back(std::chrono::steady_clock::now()); });
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));

    std::uint8_t byte = 0;
    EXPECT_EQ(socket.Receive(&byte, 1), 1);
    // 400 ms in slices of at most 50 ms; a loaded machine may stretch a slice, not add one.
    EXPECT_GE(calls.size(), 4u);
}

TEST(BsdStreamSocketTest, LeavesTheWaitHookAloneWhenTheBytesAreAlreadyThere) {
    LoopbackServer server([](int fd) { SendText(fd, "ab"); });
    BsdStreamSocket socket;
    int hookCalls = 0;
    socket.SetWaitHook([&] { ++hookCalls; });
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
    server.Join();
    const int afterConnect = hookCalls;

    std::uint8_t buffer[2];
    EXPECT_EQ(socket.Receive(buffer, 2), 2);
    EXPECT_EQ(hookCalls, afterConnect);
}

TEST(BsdStreamSocketTest, AnInterruptedReceiveGoesOnWaiting) {
    LoopbackServer server([](int fd) {
        std::this_thread::sleep_for(300ms);
        SendText(fd, "x");
    });
    BsdStreamSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));

    SignalDuringWait signal(100ms);
    std::uint8_t byte = 0;
    EXPECT_EQ(socket.Receive(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

TEST(BsdStreamSocketTest, SendsEveryByteWhileThePeerIsSlowToReadCallingTheWaitHook) {
    constexpr std::size_t kSize = 32u << 20;  // more than the loopback buffers hold
    std::atomic<std::size_t> received{0};
    std::atomic<std::uint64_t> checksum{0};
    LoopbackServer server([&](int fd) {
        std::this_thread::sleep_for(300ms);
        std::vector<std::uint8_t> buffer(1 << 16);
        std::uint64_t sum = 0;
        std::size_t total = 0;
        ssize_t n = 0;
        while (WaitForTool(fd, POLLIN, "the rest of the payload and the close") &&
               (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
            for (ssize_t i = 0; i < n; ++i) sum = sum * 31 + buffer[static_cast<std::size_t>(i)];
            total += static_cast<std::size_t>(n);
        }
        received = total;
        checksum = sum;
    });
    Bytes payload(kSize);
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < kSize; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 13 + (i >> 9));
        expected = expected * 31 + payload[i];
    }
    BsdStreamSocket socket;
    int hookCalls = 0;
    socket.SetWaitHook([&] { ++hookCalls; });
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));

    EXPECT_EQ(socket.Send(payload.data(), payload.size()), static_cast<int>(kSize));
    socket.Close();
    server.Join();  // the peer has read everything

    EXPECT_EQ(received.load(), kSize);
    EXPECT_EQ(checksum.load(), expected);
    EXPECT_GE(hookCalls, 1);
}

// A device that takes the connection and then says nothing: each call gives up once it has
// seen no progress for the silence limit, and says that silence ended it.
TEST(BsdStreamSocketTest, AReceiveGivesUpOnTheSilenceLimitAndSaysSo) {
    std::atomic<bool> testDone{false};
    LoopbackServer server([&](int /*fd*/) {
        while (!testDone) std::this_thread::sleep_for(10ms);
    });
    BsdStreamSocket socket;
    int hookCalls = 0;
    socket.SetWaitHook([&] { ++hookCalls; });
    socket.SetSilenceLimit(300ms);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
    EXPECT_FALSE(socket.LastFailureWasSilence());

    const auto start = std::chrono::steady_clock::now();
    std::uint8_t buffer[2];
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(socket.LastFailureWasSilence());
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);
    EXPECT_GE(hookCalls, 3);  // the window kept repainting meanwhile
    testDone = true;
}

TEST(BsdStreamSocketTest, ASendThatTheDeviceNeverReadsGivesUpOnTheSilenceLimit) {
    std::atomic<bool> testDone{false};
    LoopbackServer server([&](int /*fd*/) {
        while (!testDone) std::this_thread::sleep_for(10ms);
    });
    BsdStreamSocket socket;
    socket.SetSilenceLimit(300ms);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));

    // Far more than both socket buffers hold, so the send has to wait for a reader.
    const Bytes payload(std::size_t{64} * 1024 * 1024, 0x5A);
    EXPECT_EQ(socket.Send(payload.data(), payload.size()), -1);
    EXPECT_TRUE(socket.LastFailureWasSilence());
    testDone = true;
}

TEST(BsdStreamSocketTest, AReceiveThatEndsOtherwiseIsNoSilence) {
    LoopbackServer server([](int /*fd*/) {});  // closes at once
    BsdStreamSocket socket;
    socket.SetSilenceLimit(300ms);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
    std::uint8_t buffer[2];
    EXPECT_EQ(socket.Receive(buffer, sizeof buffer), 0);
    EXPECT_FALSE(socket.LastFailureWasSilence());
}

// The probe's way out through a chosen interface, shown on loopback: the datagram still
// arrives, sent with IP_PKTINFO naming the interface.
TEST(BsdDatagramSocketTest, SendsThroughAChosenInterface) {
    UdpResponder responder({DeviceReply()});
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const BroadcastInterface loopback{"lo", ::if_nametoindex("lo"), "127.0.0.1"};
    ASSERT_NE(loopback.index, 0u);
    const Bytes probe = {0x43, 0x21, 0x30, 0x39};

    EXPECT_TRUE(
        socket.SendThrough(loopback, probe.data(), probe.size(), "127.0.0.1", responder.Port()));

    responder.Join();
    EXPECT_EQ(responder.Received(), probe);
    ASSERT_EQ(socket.WaitReadable(5s), 1);
    std::uint8_t buffer[20];
    DatagramOrigin origin;
    EXPECT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), 20);
    EXPECT_EQ(origin.interfaceName, "lo");
}

// Each interface's probe leaves from a socket of its own, and an answer is read as the answer to
// the probe it came back to, whichever interface it came in through: here both "ports" are the
// loopback, and a device answers each probe twice, marking every answer with the probe's turn.
TEST(BsdDatagramSocketTest, EveryAnswerIsTheAnswerToTheProbeOfTheSocketItCameBackTo) {
    Fd device(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    BindOrFail(device.get(), any);
    std::thread answering([&] {
        for (std::uint8_t turn = 1; turn <= 2; ++turn) {
            if (!WaitForTool(device.get(), POLLIN, "a probe")) return;
            Bytes probe(64);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(device.get(), probe.data(), probe.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length) < 0) {
                return;
            }
            Bytes reply = DeviceReply();
            reply[4] = turn;
            for (int again = 0; again < 2; ++again) {
                ::sendto(device.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        }
    });
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const unsigned lo = ::if_nametoindex("lo");
    const std::vector<BroadcastInterface> ports = {{"portA", lo, "127.0.0.1"},
                                                   {"portB", lo, "127.0.0.1"}};
    const Bytes probe = {0x43, 0x21, 0x30, 0x39};
    for (const BroadcastInterface& port : ports) {
        ASSERT_TRUE(socket.SendThrough(port, probe.data(), probe.size(), "127.0.0.1",
                                       LocalPort(device.get())));
        // The device takes the probes in the order they went out.
        std::this_thread::sleep_for(50ms);
    }
    answering.join();

    std::vector<std::string> answeredTo;
    while (socket.WaitReadable(200ms) == 1) {
        std::uint8_t buffer[20] = {};
        DatagramOrigin origin;
        ASSERT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), 20);
        ASSERT_TRUE(buffer[4] == 1 || buffer[4] == 2);
        EXPECT_EQ(origin.interfaceName, ports[buffer[4] - 1u].name)
            << "the answer to probe " << int(buffer[4]);
        answeredTo.push_back(origin.interfaceName);
    }
    std::sort(answeredTo.begin(), answeredTo.end());
    EXPECT_EQ(answeredTo, (std::vector<std::string>{"portA", "portA", "portB", "portB"}));
}

// A port whose socket holds many answers must not starve another's: the reads take the sockets
// in turn, and each answer says the interface it came in through.
TEST(BsdDatagramSocketTest, ABusyPortsAnswersDoNotKeepAnotherPortsWaiting) {
    Fd device(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    BindOrFail(device.get(), any);
    BsdDatagramSocket socket;
    ASSERT_TRUE(socket.Open());
    const unsigned lo = ::if_nametoindex("lo");
    const std::vector<BroadcastInterface> ports = {{"busy", lo, "127.0.0.1"},
                                                   {"quiet", lo, "127.0.0.1"}};
    const Bytes probe = {0x43, 0x21, 0x30, 0x39};
    for (const BroadcastInterface& port : ports) {
        ASSERT_TRUE(socket.SendThrough(port, probe.data(), probe.size(), "127.0.0.1",
                                       LocalPort(device.get())));
    }
    // Every answer is queued before the tool reads the first.
    for (int answered = 0; answered < 2; ++answered) {
        ASSERT_TRUE(WaitForTool(device.get(), POLLIN, "a probe"));
        Bytes taken(64);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ASSERT_GE(::recvfrom(device.get(), taken.data(), taken.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &length),
                  0);
        const Bytes reply = DeviceReply();
        for (int again = 0; again < (answered == 0 ? 4 : 1); ++again) {
            ::sendto(device.get(), reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), sizeof from);
        }
    }
    std::this_thread::sleep_for(50ms);

    std::vector<std::string> readFrom;
    while (socket.WaitReadable(200ms) == 1) {
        std::uint8_t buffer[20] = {};
        DatagramOrigin origin;
        ASSERT_EQ(socket.ReceiveFrom(buffer, sizeof buffer, origin), 20);
        EXPECT_EQ(origin.arrivedThrough, "lo");
        readFrom.push_back(origin.interfaceName);
    }
    ASSERT_EQ(readFrom.size(), 5u);
    const auto quiet = std::find(readFrom.begin(), readFrom.end(), "quiet");
    EXPECT_LE(quiet - readFrom.begin(), 1) << "the quiet port's answer waited behind the busy one's";
}

TEST(BsdDatagramSocketTest, ListsOnlyInterfacesThatCanBroadcastAndAreNotLoopback) {
    BsdDatagramSocket socket;
    for (const BroadcastInterface& candidate : socket.BroadcastInterfaces()) {
        EXPECT_NE(candidate.name, "lo");
        EXPECT_EQ(::if_nametoindex(candidate.name.c_str()), candidate.index);
        EXPECT_FALSE(candidate.address.empty());
    }
}

TEST(BsdStreamSocketTest, TheDestructorClosesTheConnection) {
    std::atomic<ssize_t> lastRead{-2};
    {
        LoopbackServer server([&](int fd) {
            std::uint8_t byte = 0;
            if (WaitForTool(fd, POLLIN, "the destructor's close")) {
                lastRead = ::recv(fd, &byte, 1, 0);
            }
        });
        {
            BsdStreamSocket socket;
            ASSERT_TRUE(socket.Create());
            ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
        }
        server.Join();
    }
    EXPECT_EQ(lastRead.load(), 0);
}

// The whole Program command over loopback: a responder for the probe and a device that
// checks the login, answers every block with "  " and sends a closing reply.
TEST(LoopbackProgramTest, ProgramsADeviceOverRealSockets) {
    image::ImageState image;
    const Bytes bytes = testing::MakeImage(4112);
    image.Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));

    std::string login;
    Bytes payload;
    LoopbackServer device([&](int fd) {
        std::string line;
        for (const char* what : {"the request line", "the empty line after the request",
                                 "the password line", "the command line"}) {
            if (!ReadLine(fd, line, what)) return;
            login += line;
        }
        SendText(fd, "LOGIN OK");
        if (!ReadLine(fd, line, "the length line", 12)) return;
        login += line;
        const long blocks = std::strtol(line.c_str(), nullptr, 10) / 256;
        for (long k = 0; k < blocks; ++k) {
            Bytes block(256);
            if (!ReadExactly(fd, block.data(), block.size(), "block " + std::to_string(k))) return;
            payload.insert(payload.end(), block.begin(), block.end());
            SendText(fd, "  ");
        }
        SendText(fd, "BYE");
        WaitForClose(fd, "the tool to close the connection after the closing reply");
    });
    UdpResponder responder({DeviceReply()});

    BsdDatagramSocket discovery;
    BsdStreamSocket session;
    RecordingWindow window;
    DeviceLinkSettings settings;
    settings.broadcastAddress = kLoopbackBroadcast;
    settings.discoveryPort = responder.Port();
    settings.sessionPort = device.Port();
    settings.discoverySilence = 200ms;
    std::vector<std::chrono::milliseconds> pauses;
    const ProgramContext context{
        window,          image,
        discovery,       session,
        settings,        "127.0.0.1",
        "queuewarbling", [&](std::chrono::milliseconds d) {
            pauses.push_back(d);
            return true;
        }};

    RunProgramCommand(context);

    EXPECT_EQ(window.Field(), status::kSucceed);
    EXPECT_FALSE(session.IsOpen());
    EXPECT_FALSE(discovery.IsOpen());
    device.Join();
    EXPECT_EQ(login, "GET /Program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n4096\r\n");
    EXPECT_TRUE(payload == Bytes(bytes.begin() + 16, bytes.end()));
    EXPECT_EQ(window.Position(), 4096 - 240);
}

}  // namespace
}  // namespace zubrel
