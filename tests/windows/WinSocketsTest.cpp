// Windows Sockets behind the link's interfaces, over loopback only: discovery through an injected
// broadcast address and through a socket bound to one interface's address, a longer answer cut
// as on Linux, and the stream socket's waits, wait hook and silence limit.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/Discovery.h"
#include "devicelink/StatusTexts.h"
#include "SystemSockets.h"
#include "support/ScriptedSockets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket of the test's own, blocking, on a port the stack picks: a stream socket listens on
// loopback; a datagram socket is bound to any address, as a device is, to hear the loopback
// broadcast (it only ever answers what reached it).
class LoopbackPeer {
public:
    explicit LoopbackPeer(int type) {
        zubrel::StartWindowsSockets();
        handle_ = ::socket(AF_INET, type, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_LOOPBACK : INADDR_ANY);
        ::bind(handle_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        int size = sizeof local;
        ::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        if (type == SOCK_STREAM) ::listen(handle_, 4);
        DWORD timeoutMs = 5000;
        ::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                     sizeof timeoutMs);
    }
    ~LoopbackPeer() { ::closesocket(handle_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t Port() const { return port_; }
    SOCKET Handle() const { return handle_; }

    // Answers the first datagram it gets with `answer`, as a device answers the probe.
    void AnswerOneProbe(const std::vector<std::uint8_t>& answer) {
        std::array<char, 64> buffer{};
        sockaddr_in from{};
        int size = sizeof from;
        if (::recvfrom(handle_, buffer.data(), static_cast<int>(buffer.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &size) > 0) {
            ::sendto(handle_, reinterpret_cast<const char*>(answer.data()),
                     static_cast<int>(answer.size()), 0, reinterpret_cast<const sockaddr*>(&from),
                     size);
        }
    }

private:
    SOCKET handle_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

// The device's answer: bytes 2-3 as in the probe.
std::vector<std::uint8_t> Answer(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x5a);
    const std::uint16_t field = zubrel::kProbeField1;
    bytes[2] = static_cast<std::uint8_t>(field >> 8);
    bytes[3] = static_cast<std::uint8_t>(field & 0xff);
    return bytes;
}

TEST(WinDatagramSocket, discoveryThroughAnInjectedBroadcastCountsTheLoopbackDevice) {
    LoopbackPeer device(SOCK_DGRAM);
    std::thread answer([&] { device.AnswerOneProbe(Answer(20)); });
    zubrel::SystemDatagramSocket socket;
    zubrel::testing::RecordingWindow window;
    zubrel::DeviceLinkSettings settings;
    settings.broadcastAddress = "127.255.255.255";
    settings.discoveryPort = device.Port();
    settings.discoverySilence = 300ms;
    std::vector<zubrel::AnsweringDevice> answering;
    const int count = zubrel::DetectDevices(socket, window, settings, &answering);
    answer.join();
    EXPECT_EQ(count, 1);
    ASSERT_EQ(answering.size(), 1u);
    EXPECT_EQ(answering[0].address, "127.0.0.1");
    EXPECT_FALSE(socket.IsOpen());
}

// What discovery does per interface: the probe leaves from a socket bound to the interface's
// address, and the answer is read from that socket, named after the interface. A longer answer
// is cut to the buffer, as recvmsg cuts it on Linux.
TEST(WinDatagramSocket, anAnswerThroughABoundSocketCarriesItsInterfaceAndIsCutToTheBuffer) {
    LoopbackPeer device(SOCK_DGRAM);
    std::thread answering([&] { device.AnswerOneProbe(Answer(40)); });
    zubrel::SystemDatagramSocket socket;
    ASSERT_TRUE(socket.StartSocketLayer());
    ASSERT_TRUE(socket.Open());
    ASSERT_TRUE(socket.EnableBroadcast());
    const zubrel::BroadcastInterface loopback{"Loopback Test", 1, "127.0.0.1"};
    const std::array<std::uint8_t, 20> probe{};
    ASSERT_TRUE(socket.SendThrough(loopback, probe.data(), probe.size(), "127.0.0.1",
                                   device.Port()));
    ASSERT_EQ(socket.WaitReadable(5000ms), 1);
    std::array<std::uint8_t, 20> buffer{};
    zubrel::DatagramOrigin origin;
    EXPECT_EQ(socket.ReceiveFrom(buffer.data(), buffer.size(), origin), 20);
    answering.join();
    EXPECT_EQ(origin.address, "127.0.0.1");
    EXPECT_EQ(origin.interfaceName, "Loopback Test");
    EXPECT_EQ(origin.arrivedThrough, "Loopback Test") << "IN_PKTINFO names loopback's index 1";
    EXPECT_EQ(socket.WaitReadable(100ms), 0) << "the rest of the datagram must be gone";
    socket.Close();
    EXPECT_EQ(socket.WaitReadable(10ms), -1);
}

// Several answers through two interfaces: each is read as the answer to the probe of the socket
// it came back to. A device answers each probe twice, marking every answer with the probe's turn.
TEST(WinDatagramSocket, everyAnswerCarriesTheInterfaceOfTheSocketItCameBackTo) {
    LoopbackPeer device(SOCK_DGRAM);
    std::thread answering([&] {
        for (std::uint8_t turn = 1; turn <= 2; ++turn) {
            std::array<char, 64> buffer{};
            sockaddr_in from{};
            int size = sizeof from;
            if (::recvfrom(device.Handle(), buffer.data(), static_cast<int>(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &size) <= 0) {
                return;
            }
            std::vector<std::uint8_t> reply = Answer(20);
            reply[4] = turn;
            for (int again = 0; again < 2; ++again) {
                ::sendto(device.Handle(), reinterpret_cast<const char*>(reply.data()),
                         static_cast<int>(reply.size()), 0,
                         reinterpret_cast<const sockaddr*>(&from), size);
            }
        }
    });
    zubrel::SystemDatagramSocket socket;
    ASSERT_TRUE(socket.StartSocketLayer());
    ASSERT_TRUE(socket.Open());
    ASSERT_TRUE(socket.EnableBroadcast());
    const std::vector<zubrel::BroadcastInterface> ports = {{"Port A", 1, "127.0.0.1"},
                                                           {"Port B", 1, "127.0.0.2"}};
    const std::array<std::uint8_t, 20> probe{};
    for (const zubrel::BroadcastInterface& port : ports) {
        ASSERT_TRUE(
            socket.SendThrough(port, probe.data(), probe.size(), "127.0.0.1", device.Port()));
        // The device takes the probes in the order they went out.
        std::this_thread::sleep_for(50ms);
    }
    answering.join();

    std::vector<std::string> answeredTo;
    while (socket.WaitReadable(300ms) == 1) {
        std::array<std::uint8_t, 20> buffer{};
        zubrel::DatagramOrigin origin;
        ASSERT_EQ(socket.ReceiveFrom(buffer.data(), buffer.size(), origin), 20);
        ASSERT_TRUE(buffer[4] == 1 || buffer[4] == 2);
        EXPECT_EQ(origin.interfaceName, ports[buffer[4] - 1u].name)
            << "the answer to probe " << int(buffer[4]);
        answeredTo.push_back(origin.interfaceName);
    }
    std::sort(answeredTo.begin(), answeredTo.end());
    EXPECT_EQ(answeredTo, (std::vector<std::string>{"Port A", "Port A", "Port B", "Port B"}));
}

TEST(WinDatagramSocket, listsNoLoopbackAmongTheInterfacesThatCanBroadcast) {
    zubrel::SystemDatagramSocket socket;
    ASSERT_TRUE(socket.StartSocketLayer());
    for (const zubrel::BroadcastInterface& found : socket.BroadcastInterfaces()) {
        EXPECT_FALSE(found.name.empty());
        EXPECT_NE(found.address.rfind("127.", 0), 0u) << found.name << " " << found.address;
    }
}

TEST(WinStreamSocket, carriesBytesBothWaysAndCallsTheHookWhileItWaits) {
    LoopbackPeer server(SOCK_STREAM);
    std::thread device([&] {
        const SOCKET session = ::accept(server.Handle(), nullptr, nullptr);
        std::array<char, 8> got{};
        const int n = ::recv(session, got.data(), static_cast<int>(got.size()), 0);
        std::this_thread::sleep_for(200ms);
        if (n > 0) ::send(session, got.data(), n, 0);
        ::closesocket(session);
    });
    zubrel::SystemStreamSocket socket;
    int hooks = 0;
    socket.SetWaitHook([&] { ++hooks; });
    socket.SetSilenceLimit(5s);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));
    const std::array<std::uint8_t, 3> hello = {'a', 'b', 'c'};
    EXPECT_EQ(socket.Send(hello.data(), hello.size()), 3);
    std::array<std::uint8_t, 8> echo{};
    EXPECT_EQ(socket.Receive(echo.data(), echo.size()), 3);
    EXPECT_EQ(echo[2], 'c');
    EXPECT_GE(hooks, 3) << "200 ms of waiting in 50 ms slices";
    EXPECT_EQ(socket.Receive(echo.data(), echo.size()), 0) << "the device closed";
    device.join();
}

TEST(WinStreamSocket, aSilentDeviceEndsTheWaitAtTheSilenceLimit) {
    LoopbackPeer server(SOCK_STREAM);
    zubrel::SystemStreamSocket socket;
    socket.SetSilenceLimit(300ms);
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port()));  // the backlog accepts it
    std::array<std::uint8_t, 4> buffer{};
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(socket.Receive(buffer.data(), buffer.size()), -1);
    const auto waited = Clock::now() - start;
    EXPECT_TRUE(socket.LastFailureWasSilence());
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 3s);
}

TEST(WinStreamSocket, aRefusedConnectionFailsWithoutCallingItSilence) {
    std::uint16_t closedPort = 0;
    {
        LoopbackPeer gone(SOCK_STREAM);
        closedPort = gone.Port();
    }
    zubrel::SystemStreamSocket socket;
    socket.SetSilenceLimit(10s);
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect("127.0.0.1", closedPort));
    EXPECT_FALSE(socket.LastFailureWasSilence());
    EXPECT_FALSE(socket.Create()) << "still holds the failed socket until closed";
    socket.Close();
    EXPECT_TRUE(socket.Create());
}

}  // namespace
