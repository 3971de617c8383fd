// What the Windows sockets ask of Windows to decide a port, against a scripted Windows that
// records every question: the route question before a bound session, the interface list of each
// probe cycle, a socket per port where two ports hold one address, the arrival interface of an
// answer, and the neighbour entry read or resolved afresh. Datagrams "sent" stay in the script;
// a session connects to a listener on loopback only.
// winsock2.h goes before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <gtest/gtest.h>
// clang-format on

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "devicelink/windows/WinNetworkCalls.h"
#include "devicelink/windows/WinSockets.h"

namespace zubrel {
// Found by the tests' comparisons of interface lists.
bool operator==(const BroadcastInterface& a, const BroadcastInterface& b) {
    return a.name == b.name && a.index == b.index && a.address == b.address && a.linkUp == b.linkUp;
}
std::ostream& operator<<(std::ostream& out, const BroadcastInterface& port) {
    return out << port.name << " #" << port.index << " " << port.address
               << (port.linkUp ? " link" : " no link");
}
}  // namespace zubrel

namespace {

using namespace std::chrono_literals;
using zubrel::BroadcastInterface;

std::string Dotted(const in_addr& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    return ::inet_ntop(AF_INET, &address, text.data(), text.size()) != nullptr ? text.data() : "";
}

in_addr Parsed(const std::string& dotted) {
    in_addr address{};
    ::inet_pton(AF_INET, dotted.c_str(), &address);
    return address;
}

struct Adapter {
    std::wstring name;
    DWORD index = 0;
    IF_OPER_STATUS status = IfOperStatusUp;
    std::vector<std::string> ipv4;
    DWORD type = IF_TYPE_ETHERNET_CSMACD;
};

// Answers as a scripted Windows would and keeps every question.
class ScriptedWindows final : public zubrel::WinNetworkCalls {
public:
    // The script.
    std::vector<Adapter> adapters;
    DWORD routeResult = NO_ERROR;
    NET_IFINDEX routeInterface = 0;  // the interface of the route it answers with
    DWORD bestInterface = 0;         // GetBestInterfaceEx's answer
    std::vector<MIB_IPNET_ROW2> neighbours;
    DWORD resolveResult = NO_ERROR;
    std::array<BYTE, 6> resolvedMac = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0b};
    struct Arrival {
        std::string sender;
        ULONG arrivedThrough = 0;  // IN_PKTINFO's ipi_ifindex; 0: no IN_PKTINFO
    };
    std::map<SOCKET, std::deque<Arrival>> arrivals;

    // The questions.
    ULONG familyAsked = AF_UNSPEC;
    struct RouteQuestion {
        bool luidGiven = false;
        NET_IFINDEX index = 0;
        std::string source;
        std::string destination;
    };
    std::vector<RouteQuestion> routeQuestions;
    std::vector<std::string> bestInterfaceQuestions;
    struct ResolveQuestion {
        NET_IFINDEX index = 0;
        std::string address;
        std::string source;
    };
    std::vector<ResolveQuestion> resolveQuestions;
    struct Sent {
        SOCKET socket = INVALID_SOCKET;
        ULONG leavesThrough = 0;  // IN_PKTINFO's ipi_ifindex; 0: none given
        std::string source;       // IN_PKTINFO's ipi_addr
        std::string destination;
    };
    std::vector<Sent> sent;

    ULONG GetAdaptersAddresses(ULONG family, ULONG, IP_ADAPTER_ADDRESSES* list,
                               ULONG* size) override {
        familyAsked = family;
        std::size_t addresses = 0;
        for (const Adapter& adapter : adapters) addresses += adapter.ipv4.size();
        const std::size_t needed =
            adapters.size() * sizeof(IP_ADAPTER_ADDRESSES) +
            addresses * (sizeof(IP_ADAPTER_UNICAST_ADDRESS) + sizeof(sockaddr_in));
        if (*size < needed) {
            *size = static_cast<ULONG>(needed);
            return ERROR_BUFFER_OVERFLOW;
        }
        if (adapters.empty()) return ERROR_NO_DATA;
        auto* unicast = reinterpret_cast<IP_ADAPTER_UNICAST_ADDRESS*>(list + adapters.size());
        auto* socketAddress = reinterpret_cast<sockaddr_in*>(unicast + addresses);
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            IP_ADAPTER_ADDRESSES& entry = list[i];
            entry = IP_ADAPTER_ADDRESSES{};
            entry.Length = sizeof entry;
            entry.IfIndex = adapters[i].index;
            entry.Next = i + 1 < adapters.size() ? &list[i + 1] : nullptr;
            entry.AdapterName = const_cast<char*>("{00000000-0000-0000-0000-000000000000}");
            entry.FriendlyName = const_cast<wchar_t*>(adapters[i].name.c_str());
            entry.OperStatus = adapters[i].status;
            entry.IfType = adapters[i].type;
            IP_ADAPTER_UNICAST_ADDRESS** link = &entry.FirstUnicastAddress;
            for (const std::string& dotted : adapters[i].ipv4) {
                *socketAddress = sockaddr_in{};
                socketAddress->sin_family = AF_INET;
                socketAddress->sin_addr = Parsed(dotted);
                *unicast = IP_ADAPTER_UNICAST_ADDRESS{};
                unicast->Address.lpSockaddr = reinterpret_cast<sockaddr*>(socketAddress);
                unicast->Address.iSockaddrLength = sizeof(sockaddr_in);
                *link = unicast;
                link = &unicast->Next;
                ++unicast;
                ++socketAddress;
            }
        }
        return NO_ERROR;
    }

    DWORD GetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                        const SOCKADDR_INET* destination, ULONG, MIB_IPFORWARD_ROW2* route,
                        SOCKADDR_INET* bestSource) override {
        routeQuestions.push_back({luid != nullptr, index,
                                  source != nullptr ? Dotted(source->Ipv4.sin_addr) : "",
                                  Dotted(destination->Ipv4.sin_addr)});
        if (routeResult != NO_ERROR) return routeResult;
        *route = MIB_IPFORWARD_ROW2{};
        route->InterfaceIndex = routeInterface;
        *bestSource = *source;
        return NO_ERROR;
    }

    DWORD GetBestInterfaceEx(sockaddr* destination, DWORD* index) override {
        bestInterfaceQuestions.push_back(
            Dotted(reinterpret_cast<const sockaddr_in*>(destination)->sin_addr));
        *index = bestInterface;
        return NO_ERROR;
    }

    DWORD GetIpNetTable2(ADDRESS_FAMILY, std::vector<MIB_IPNET_ROW2>& rows) override {
        rows = neighbours;
        return NO_ERROR;
    }

    DWORD ResolveIpNetEntry2(MIB_IPNET_ROW2* row, const SOCKADDR_INET* source) override {
        resolveQuestions.push_back({row->InterfaceIndex, Dotted(row->Address.Ipv4.sin_addr),
                                    source != nullptr ? Dotted(source->Ipv4.sin_addr) : ""});
        if (resolveResult != NO_ERROR) return resolveResult;
        row->State = NlnsReachable;
        row->PhysicalAddressLength = static_cast<ULONG>(resolvedMac.size());
        std::memcpy(row->PhysicalAddress, resolvedMac.data(), resolvedMac.size());
        return NO_ERROR;
    }

    int WSASendMsg(SOCKET socket, WSAMSG* message, DWORD* count) override {
        Sent record{socket, 0, "", Dotted(reinterpret_cast<sockaddr_in*>(message->name)->sin_addr)};
        for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(message); header != nullptr;
             header = WSA_CMSG_NXTHDR(message, header)) {
            if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
            IN_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
            record.leavesThrough = info.ipi_ifindex;
            record.source = Dotted(info.ipi_addr);
        }
        sent.push_back(record);
        *count = 0;
        for (DWORD i = 0; i < message->dwBufferCount; ++i) *count += message->lpBuffers[i].len;
        return 0;
    }

    // Each scripted arrival is a 20-byte answer.
    int WSARecvMsg(SOCKET socket, WSAMSG* message, DWORD* received) override {
        std::deque<Arrival>& waiting = arrivals[socket];
        if (waiting.empty()) {
            ::WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        const Arrival arrival = waiting.front();
        waiting.pop_front();
        std::memset(message->lpBuffers[0].buf, 0x5a,
                    std::min<ULONG>(20, message->lpBuffers[0].len));
        auto* from = reinterpret_cast<sockaddr_in*>(message->name);
        *from = sockaddr_in{};
        from->sin_family = AF_INET;
        from->sin_addr = Parsed(arrival.sender);
        if (arrival.arrivedThrough == 0) {
            message->Control.len = 0;
        } else {
            auto* header = reinterpret_cast<WSACMSGHDR*>(message->Control.buf);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
            IN_PKTINFO info{};
            info.ipi_ifindex = arrival.arrivedThrough;
            std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
            message->Control.len = static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN_PKTINFO)));
        }
        *received = 20;
        return 0;
    }
};

// A listener on loopback whose backlog takes a connection without accepting it.
class Listener {
public:
    Listener() {
        zubrel::StartWindowsSockets();
        handle_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(handle_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        int size = sizeof local;
        ::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
        ::listen(handle_, 4);
    }
    ~Listener() { ::closesocket(handle_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t Port() const { return port_; }
    bool ConnectionWaiting() const {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(handle_, &readable);
        timeval tv{0, 200 * 1000};
        return ::select(0, &readable, nullptr, nullptr, &tv) == 1;
    }

private:
    SOCKET handle_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

// The session's port: loopback (Wine steers IP_UNICAST_IF to a real interface, and index 1 is
// its loopback), named as a station port.
const BroadcastInterface kSessionPort{"Ethernet 2", 1, "127.0.0.1"};

// Before a bound session Windows is asked for the best route on the port itself (its index
// given, as GetBestRoute2 requires), from the port's address to the unit; the session is made
// only where the answer is a route on that port. Wine, which cannot answer, is asked for the
// unit's best interface instead.
TEST(WinStreamSocketRoute, theRouteQuestionNamesThePortAndItsAnswerDecidesTheSession) {
    struct Case {
        const char* what;
        DWORD routeResult;
        NET_IFINDEX routeInterface;
        DWORD bestInterface;
        bool connects;
        bool asksBestInterface;
    };
    const Case cases[] = {
        {"a route on the port", NO_ERROR, 1, 0, true, false},
        {"no route on the port", ERROR_NOT_FOUND, 0, 1, false, false},
        {"a route elsewhere", NO_ERROR, 2, 1, false, false},
        {"Wine: the unit's best interface is the port", ERROR_NOT_SUPPORTED, 0, 1, true, true},
        {"Wine: the unit's best interface is another", ERROR_NOT_SUPPORTED, 0, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWindows windows;
        windows.routeResult = c.routeResult;
        windows.routeInterface = c.routeInterface;
        windows.bestInterface = c.bestInterface;
        Listener unit;
        zubrel::WinStreamSocket session(windows);
        session.SetSilenceLimit(5s);
        ASSERT_TRUE(session.Create());
        ASSERT_TRUE(session.BindToInterface(kSessionPort));
        EXPECT_EQ(session.Connect("127.0.0.1", unit.Port()), c.connects);
        EXPECT_EQ(unit.ConnectionWaiting(), c.connects);
        ASSERT_EQ(windows.routeQuestions.size(), 1u);
        const ScriptedWindows::RouteQuestion& asked = windows.routeQuestions[0];
        EXPECT_FALSE(asked.luidGiven);
        EXPECT_EQ(asked.index, kSessionPort.index) << "the question names the port";
        EXPECT_EQ(asked.source, kSessionPort.address);
        EXPECT_EQ(asked.destination, "127.0.0.1");
        EXPECT_EQ(windows.bestInterfaceQuestions, c.asksBestInterface
                                                      ? std::vector<std::string>{"127.0.0.1"}
                                                      : std::vector<std::string>{});
    }
}

// Every adapter with an IPv4 address that could broadcast is listed, with or without a link; a
// port's identity is read afresh on every call (an adapter that came back has a new index).
TEST(WinDatagramSocketInterfaces, adaptersWithoutLinkAreListedAsWaitingAndReadAfreshEachTime) {
    ScriptedWindows windows;
    windows.adapters = {
        {L"Ethernet", 11, IfOperStatusUp, {"198.18.0.1"}},
        {L"Ethernet 2", 12, IfOperStatusDown, {"198.18.1.1"}},
        {L"Ethernet 3", 13, IfOperStatusLowerLayerDown, {"198.18.2.1", "198.18.2.2"}},
        {L"Wi-Fi", 14, IfOperStatusDormant, {"198.18.3.1"}, IF_TYPE_IEEE80211},
        {L"Ethernet 4", 15, IfOperStatusUp, {}},
        {L"Loopback Pseudo-Interface 1",
         1,
         IfOperStatusUp,
         {"127.0.0.1"},
         IF_TYPE_SOFTWARE_LOOPBACK},
        {L"Teredo", 16, IfOperStatusUp, {"198.18.4.1"}, IF_TYPE_TUNNEL},
        {L"Dial-up", 17, IfOperStatusUp, {"198.18.5.1"}, IF_TYPE_PPP},
    };
    zubrel::WinDatagramSocket socket(windows);
    const std::vector<BroadcastInterface> first = socket.BroadcastInterfaces();
    EXPECT_EQ(windows.familyAsked, static_cast<ULONG>(AF_INET));
    const std::vector<BroadcastInterface> expected = {
        {"Ethernet", 11, "198.18.0.1", true},
        {"Ethernet 2", 12, "198.18.1.1", false},
        {"Ethernet 3", 13, "198.18.2.1", false},
        {"Wi-Fi", 14, "198.18.3.1", false},
    };
    EXPECT_EQ(first, expected);

    windows.adapters[1] = {L"Ethernet 2", 21, IfOperStatusUp, {"198.18.1.7"}};
    const std::vector<BroadcastInterface> second = socket.BroadcastInterfaces();
    ASSERT_EQ(second.size(), expected.size());
    EXPECT_EQ(second[1], (BroadcastInterface{"Ethernet 2", 21, "198.18.1.7", true}));
}

// Two ports that hold one address (each its own LAN): each has a socket of its own, every probe
// names the port it leaves through, and each answer is read as the answer to its own port's
// probe, with the port it came in through (IN_PKTINFO) where that is a port probed through.
TEST(WinDatagramSocketPorts, twoPortsAtOneAddressKeepASocketEachAndTellWhereAnswersCameIn) {
    ScriptedWindows windows;
    zubrel::WinDatagramSocket socket(windows);
    ASSERT_TRUE(socket.Open());
    const BroadcastInterface second{"Ethernet 2", 12, "127.0.0.1"};
    const BroadcastInterface third{"Ethernet 3", 13, "127.0.0.1"};
    const std::array<std::uint8_t, 20> probe{};
    for (const BroadcastInterface& port : {second, third, second}) {
        ASSERT_TRUE(socket.SendThrough(port, probe.data(), probe.size(), "255.255.255.255", 36));
    }
    ASSERT_EQ(windows.sent.size(), 3u);
    EXPECT_NE(windows.sent[0].socket, windows.sent[1].socket) << "one socket for two ports";
    EXPECT_EQ(windows.sent[2].socket, windows.sent[0].socket) << "a port's second probe";
    const ULONG through[] = {12, 13, 12};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(windows.sent[i].leavesThrough, through[i]) << "probe " << i;
        EXPECT_EQ(windows.sent[i].source, "127.0.0.1");
        EXPECT_EQ(windows.sent[i].destination, "255.255.255.255");
    }

    const SOCKET ofSecond = windows.sent[0].socket;
    const SOCKET ofThird = windows.sent[1].socket;
    windows.arrivals[ofThird] = {{"198.18.0.11", 13}};
    windows.arrivals[ofSecond] = {{"198.18.0.12", 13}, {"198.18.0.13", 99}, {"198.18.0.14", 0}};
    std::map<std::string, zubrel::DatagramOrigin> read;
    for (int i = 0; i < 4; ++i) {
        std::array<std::uint8_t, 20> buffer{};
        zubrel::DatagramOrigin origin;
        ASSERT_EQ(socket.ReceiveFrom(buffer.data(), buffer.size(), origin), 20);
        read[origin.address] = origin;
    }
    EXPECT_EQ(read["198.18.0.11"].interfaceName, "Ethernet 3");
    EXPECT_EQ(read["198.18.0.11"].arrivedThrough, "Ethernet 3");
    EXPECT_EQ(read["198.18.0.12"].interfaceName, "Ethernet 2");
    EXPECT_EQ(read["198.18.0.12"].arrivedThrough, "Ethernet 3") << "came in through the other";
    EXPECT_EQ(read["198.18.0.13"].interfaceName, "Ethernet 2");
    EXPECT_EQ(read["198.18.0.13"].arrivedThrough, "") << "an interface never probed through";
    EXPECT_EQ(read["198.18.0.14"].arrivedThrough, "") << "no IN_PKTINFO";
}

MIB_IPNET_ROW2 NeighbourRow(NET_IFINDEX index, const std::string& address, BYTE last,
                            NL_NEIGHBOR_STATE state = NlnsReachable) {
    MIB_IPNET_ROW2 row{};
    row.InterfaceIndex = index;
    row.Address.Ipv4.sin_family = AF_INET;
    row.Address.Ipv4.sin_addr = Parsed(address);
    row.State = state;
    const BYTE mac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, last};
    std::memcpy(row.PhysicalAddress, mac, sizeof mac);
    row.PhysicalAddressLength = sizeof mac;
    return row;
}

// The table's entry is the one on the port asked about; one still being resolved holds none.
TEST(WinDatagramSocketNeighbours, theTableIsReadForThePortAskedAbout) {
    ScriptedWindows windows;
    windows.neighbours = {NeighbourRow(12, "198.18.0.11", 0x0c),
                          NeighbourRow(13, "198.18.0.11", 0x0d),
                          NeighbourRow(14, "198.18.0.11", 0x0e, NlnsIncomplete)};
    zubrel::WinDatagramSocket socket(windows);
    EXPECT_EQ(socket.Neighbour({"Ethernet 3", 13, "198.18.0.1"}, "198.18.0.11").mac,
              "02:00:5e:00:00:0d");
    EXPECT_EQ(socket.Neighbour({"Ethernet 4", 14, "198.18.0.1"}, "198.18.0.11").mac, "");
    EXPECT_EQ(socket.Neighbour({"Ethernet 5", 15, "198.18.0.1"}, "198.18.0.11").mac, "");
    EXPECT_FALSE(socket.Neighbour({"Ethernet 3", 13, "198.18.0.1"}, "198.18.0.11").age)
        << "the table does not say when it was confirmed";
}

// An entry resolved afresh on the port (ResolveIpNetEntry2: the entry flushed, ARP asked from
// the port's address) is confirmed now; where another port holds the same address the question
// could leave through either, so it is not asked and nothing is confirmed.
TEST(WinDatagramSocketNeighbours, anEntryIsResolvedAfreshOnThePortFromItsOwnAddress) {
    const BroadcastInterface port{"Ethernet 2", 12, "198.18.0.1"};
    {
        ScriptedWindows windows;
        windows.adapters = {{L"Ethernet 2", 12, IfOperStatusUp, {"198.18.0.1"}},
                            {L"Ethernet 3", 13, IfOperStatusUp, {"198.18.1.1"}}};
        zubrel::WinDatagramSocket socket(windows);
        const zubrel::NeighbourEntry entry = socket.ResolveNeighbour(port, "198.18.0.11");
        ASSERT_EQ(windows.resolveQuestions.size(), 1u);
        EXPECT_EQ(windows.resolveQuestions[0].index, 12u);
        EXPECT_EQ(windows.resolveQuestions[0].address, "198.18.0.11");
        EXPECT_EQ(windows.resolveQuestions[0].source, "198.18.0.1");
        EXPECT_EQ(entry.mac, "02:00:5e:00:00:0b");
        ASSERT_TRUE(entry.age);
        EXPECT_EQ(*entry.age, 0ms);

        windows.resolveResult = ERROR_BAD_NET_NAME;  // nobody answered
        EXPECT_EQ(socket.ResolveNeighbour(port, "198.18.0.11").mac, "");
        windows.resolveResult = ERROR_NOT_SUPPORTED;  // Wine
        EXPECT_EQ(socket.ResolveNeighbour(port, "198.18.0.11").mac, "");
    }
    {
        ScriptedWindows windows;
        windows.adapters = {{L"Ethernet 2", 12, IfOperStatusUp, {"198.18.0.1"}},
                            {L"Ethernet 3", 13, IfOperStatusDown, {"198.18.0.1"}}};
        zubrel::WinDatagramSocket socket(windows);
        EXPECT_EQ(socket.ResolveNeighbour(port, "198.18.0.11").mac, "");
        EXPECT_TRUE(windows.resolveQuestions.empty()) << "asked with an address two ports hold";
    }
}

}  // namespace
