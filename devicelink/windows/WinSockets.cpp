// The real sockets over Windows Sockets. As with the BSD ones, every socket is non-blocking
// underneath: a blocking call waits in short slices with select, lets the window repaint between
// them and gives up once the device has been silent too long.
// winsock2.h goes before the other Windows headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>

#include "devicelink/windows/WinSockets.h"
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devicelink/Ipv4Address.h"
#include "devicelink/windows/WinNetworkCalls.h"
#include "platform/windows/Utf8.h"

namespace zubrel {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a stream socket waits without calling its wait hook.
constexpr int kWaitSliceMs = 50;

// From the Windows SDK's mstcpip.h; mingw-w64's lacks it.
constexpr DWORD kUdpConnectionResetControl = _WSAIOW(IOC_VENDOR, 12);

void CloseSocket(SOCKET& handle) {
    if (handle != INVALID_SOCKET) {
        ::closesocket(handle);
        handle = INVALID_SOCKET;
    }
}

bool SetNonBlocking(SOCKET handle) {
    u_long on = 1;
    return ::ioctlsocket(handle, FIONBIO, &on) == 0;
}

int MillisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

timeval Timeval(int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return tv;
}

std::string DottedAddress(const in_addr& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    return ::inet_ntop(AF_INET, &address, text.data(), text.size()) != nullptr ? text.data()
                                                                               : std::string();
}

bool ParseDotted(const std::string& text, in_addr& address) {
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// An IPv4 datagram socket on `local` (any address when empty), non-blocking, that tells each
// datagram's arrival interface (IP_PKTINFO, read with WSARecvMsg). A port-unreachable answer to
// an earlier datagram would otherwise fail the next receive with WSAECONNRESET.
SOCKET OpenDatagramSocket(const std::string& local) {
    SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) return handle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((!local.empty() && !ParseDotted(local, address.sin_addr)) || !SetNonBlocking(handle) ||
        ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        CloseSocket(handle);
        return handle;
    }
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(handle, kUdpConnectionResetControl, &reportReset, sizeof reportReset, nullptr, 0,
               &returned, nullptr, nullptr);
    const DWORD tellArrival = TRUE;
    ::setsockopt(handle, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&tellArrival),
                 sizeof tellArrival);
    return handle;
}

bool AllowBroadcast(SOCKET handle) {
    const BOOL on = TRUE;
    return ::setsockopt(handle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on),
                        sizeof on) == 0;
}

}  // namespace

bool StartWindowsSockets() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data{};
        // Left started until the process ends, as every socket may be in use until then.
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

struct WinDatagramSocket::Bound {
    SOCKET handle = INVALID_SOCKET;
    std::string interfaceName;    // whose probe the answers read from it answer; empty: none
    unsigned interfaceIndex = 0;  // 0: bound to any address
    ~Bound() { CloseSocket(handle); }
};

WinDatagramSocket::WinDatagramSocket(WinNetworkCalls& calls) : calls_(calls) {}

WinDatagramSocket::~WinDatagramSocket() { Close(); }

bool WinDatagramSocket::IsOpen() const { return !sockets_.empty(); }

bool WinDatagramSocket::Open() {
    Close();
    if (!StartWindowsSockets()) return false;
    auto any = std::make_unique<Bound>();
    any->handle = OpenDatagramSocket({});
    if (any->handle == INVALID_SOCKET) return false;
    sockets_.push_back(std::move(any));
    return true;
}

bool WinDatagramSocket::EnableBroadcast() {
    if (sockets_.empty()) return false;
    broadcast_ = true;
    bool all = true;
    for (const auto& bound : sockets_) all = AllowBroadcast(bound->handle) && all;
    return all;
}

std::vector<BroadcastInterface> WinDatagramSocket::BroadcastInterfaces() {
    std::vector<BroadcastInterface> found;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> storage;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list can grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        storage.resize(size);
        result = calls_.GetAdaptersAddresses(
            AF_INET, flags, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
    }
    if (result != NO_ERROR) return found;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
         adapter != nullptr; adapter = adapter->Next) {
        // Dial-up and tunnel links cannot broadcast, as Linux says of them without IFF_BROADCAST.
        // An adapter without a link (no cable, nothing plugged into the fixture) is kept: it is
        // a port that waits for one.
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->IfType == IF_TYPE_PPP ||
            adapter->IfType == IF_TYPE_TUNNEL) {
            continue;
        }
        // An interface with several addresses still gets one probe, from its first.
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            std::string name = Utf8(adapter->FriendlyName);
            if (name.empty()) name = adapter->AdapterName;
            found.push_back({name, static_cast<unsigned>(adapter->IfIndex),
                             DottedAddress(reinterpret_cast<const sockaddr_in*>(address)->sin_addr),
                             adapter->OperStatus == IfOperStatusUp});
            break;
        }
    }
    return found;
}

WinDatagramSocket::Bound* WinDatagramSocket::SocketThrough(const BroadcastInterface& through) {
    if (through.index == 0) return nullptr;
    for (const auto& bound : sockets_) {
        if (bound->interfaceIndex == through.index && bound->interfaceName == through.name) {
            return bound.get();
        }
    }
    auto bound = std::make_unique<Bound>();
    bound->handle = OpenDatagramSocket(through.address);
    if (bound->handle == INVALID_SOCKET) return nullptr;
    if (broadcast_) AllowBroadcast(bound->handle);
    bound->interfaceName = through.name;
    bound->interfaceIndex = through.index;
    sockets_.push_back(std::move(bound));
    return sockets_.back().get();
}

std::string WinDatagramSocket::NameOfInterface(unsigned index) const {
    for (const auto& bound : sockets_) {
        if (index != 0 && bound->interfaceIndex == index) return bound->interfaceName;
    }
    return {};
}

namespace {

bool SendDatagram(SOCKET handle, const std::uint8_t* data, std::size_t size,
                  const std::string& ipv4, std::uint16_t port) {
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (!ParseDotted(ipv4, destination.sin_addr)) return false;
    const int sent =
        ::sendto(handle, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == static_cast<int>(size);
}

// A message of one buffer to or from `peer`, with `control` for its ancillary data.
template <std::size_t ControlSize>
WSAMSG OneBufferMessage(sockaddr_in& peer, WSABUF& buffer, std::array<char, ControlSize>& control) {
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&peer);
    message.namelen = sizeof peer;
    message.lpBuffers = &buffer;
    message.dwBufferCount = 1;
    message.Control = {static_cast<ULONG>(control.size()), control.data()};
    return message;
}

// The datagram names the interface it leaves through (IN_PKTINFO's ipi_ifindex) and its source
// address: a socket's bound address alone leaves the choice to Windows where two ports hold it.
bool SendDatagramThrough(WinNetworkCalls& calls, SOCKET handle, const BroadcastInterface& through,
                         const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                         std::uint16_t port) {
    if (size > static_cast<std::size_t>(ULONG_MAX)) return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    IN_PKTINFO leave{};
    if (!ParseDotted(ipv4, destination.sin_addr) || !ParseDotted(through.address, leave.ipi_addr)) {
        return false;
    }
    leave.ipi_ifindex = through.index;
    WSABUF payload{static_cast<ULONG>(size),
                   reinterpret_cast<char*>(const_cast<std::uint8_t*>(data))};
    alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(IN_PKTINFO))> control{};
    auto* header = reinterpret_cast<WSACMSGHDR*>(control.data());
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    std::memcpy(WSA_CMSG_DATA(header), &leave, sizeof leave);
    WSAMSG message = OneBufferMessage(destination, payload, control);
    DWORD sent = 0;
    return calls.WSASendMsg(handle, &message, &sent) == 0 && sent == size;
}

// The interface a datagram came in through, from its IN_PKTINFO; 0 where it carries none.
unsigned ArrivalInterface(WSAMSG& message) {
    for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
         header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO ||
            header->cmsg_len < WSA_CMSG_LEN(sizeof(IN_PKTINFO))) {
            continue;
        }
        IN_PKTINFO arrival{};
        std::memcpy(&arrival, WSA_CMSG_DATA(header), sizeof arrival);
        return static_cast<unsigned>(arrival.ipi_ifindex);
    }
    return 0;
}

}  // namespace

bool WinDatagramSocket::SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                               std::uint16_t port) {
    return !sockets_.empty() && SendDatagram(sockets_.front()->handle, data, size, ipv4, port);
}

bool WinDatagramSocket::SendThrough(const BroadcastInterface& through, const std::uint8_t* data,
                                    std::size_t size, const std::string& ipv4, std::uint16_t port) {
    if (sockets_.empty()) return false;
    const Bound* bound = SocketThrough(through);
    return bound != nullptr &&
           SendDatagramThrough(calls_, bound->handle, through, data, size, ipv4, port);
}

int WinDatagramSocket::WaitReadable(std::chrono::milliseconds timeout) {
    if (sockets_.empty()) return -1;
    const Clock::time_point deadline = Clock::now() + timeout;
    fd_set readable;
    FD_ZERO(&readable);
    for (const auto& bound : sockets_) FD_SET(bound->handle, &readable);
    timeval tv = Timeval(MillisecondsUntil(deadline));
    const int ready = ::select(0, &readable, nullptr, nullptr, &tv);
    if (ready > 0) return 1;
    return ready == 0 ? 0 : -1;
}

int WinDatagramSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t limit,
                                   DatagramOrigin& origin) {
    const int capacity = static_cast<int>(std::min<std::size_t>(limit, INT_MAX));
    // Starts after the socket read last, so a busy interface cannot starve the others.
    for (std::size_t tried = 0; tried < sockets_.size(); ++tried) {
        const std::size_t at = (nextToRead_ + tried) % sockets_.size();
        const Bound& bound = *sockets_[at];
        sockaddr_in sender{};
        WSABUF into{static_cast<ULONG>(capacity), reinterpret_cast<char*>(buffer)};
        alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(IN_PKTINFO)) + 64> control{};
        WSAMSG message = OneBufferMessage(sender, into, control);
        DWORD got = 0;
        int received = 0;
        if (calls_.WSARecvMsg(bound.handle, &message, &got) == 0) {
            received = static_cast<int>(std::min<DWORD>(got, static_cast<DWORD>(capacity)));
        } else if (::WSAGetLastError() == WSAEMSGSIZE) {
            // A longer datagram fills the buffer and the rest is dropped, as on Linux.
            received = capacity;
        } else {
            continue;
        }
        nextToRead_ = at + 1;
        origin.address =
            sender.sin_family == AF_INET ? DottedAddress(sender.sin_addr) : std::string();
        // Named where the probe went out through that interface; any other stays unknown.
        origin.arrivedThrough = NameOfInterface(ArrivalInterface(message));
        origin.interfaceName =
            bound.interfaceIndex != 0 ? bound.interfaceName : origin.arrivedThrough;
        return received;
    }
    return -1;
}

void WinDatagramSocket::Close() {
    sockets_.clear();
    broadcast_ = false;
    nextToRead_ = 0;
}

namespace {

// The row that names `ipv4` on `on`, as ResolveIpNetEntry2 takes it.
bool NeighbourRow(const BroadcastInterface& on, const std::string& ipv4, MIB_IPNET_ROW2& row) {
    row = MIB_IPNET_ROW2{};
    row.Address.Ipv4.sin_family = AF_INET;
    row.InterfaceIndex = on.index;
    return on.index != 0 && ParseDotted(ipv4, row.Address.Ipv4.sin_addr);
}

// An entry still being resolved, or that could not be, holds no address.
NeighbourEntry EntryOf(const MIB_IPNET_ROW2& row) {
    NeighbourEntry found;
    if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) return found;
    for (ULONG b = 0; b < row.PhysicalAddressLength && b < IF_MAX_PHYS_ADDRESS_LENGTH; ++b) {
        std::array<char, 4> part{};
        std::snprintf(part.data(), part.size(), b == 0 ? "%02x" : ":%02x", row.PhysicalAddress[b]);
        found.mac += part.data();
    }
    return found;
}

// The IP Helper's neighbour table, which any user may read. Its age is left unknown: the table
// does not say when an entry was last confirmed.
NeighbourEntry NeighbourIn(WinNetworkCalls& calls, const BroadcastInterface& on,
                           const std::string& ipv4) {
    MIB_IPNET_ROW2 wanted{};
    std::vector<MIB_IPNET_ROW2> rows;
    if (!NeighbourRow(on, ipv4, wanted) || calls.GetIpNetTable2(AF_INET, rows) != NO_ERROR) {
        return {};
    }
    for (const MIB_IPNET_ROW2& row : rows) {
        if (row.InterfaceIndex == on.index && row.Address.si_family == AF_INET &&
            row.Address.Ipv4.sin_addr.s_addr == wanted.Address.Ipv4.sin_addr.s_addr) {
            return EntryOf(row);
        }
    }
    return {};
}

}  // namespace

NeighbourEntry WinDatagramSocket::Neighbour(const BroadcastInterface& on, const std::string& ipv4) {
    return NeighbourIn(calls_, on, ipv4);
}

// The neighbour entry the connection went out to, which the stack resolved for its SYN: only the
// unit holding that address took it.
std::string WinStreamSocket::PeerLinkAddress() {
    if (!through_ || peer_.empty()) return {};
    return NeighbourIn(calls_, *through_, peer_).mac;
}

// ResolveIpNetEntry2 flushes the entry on the interface and asks by ARP. The question leaves
// through the adapter that holds the source address: where another adapter holds `on`'s address
// too, it could leave through either, and its answer would confirm nothing about `on`.
NeighbourEntry WinDatagramSocket::ResolveNeighbour(const BroadcastInterface& on,
                                                   const std::string& ipv4) {
    MIB_IPNET_ROW2 row{};
    SOCKADDR_INET source{};
    source.Ipv4.sin_family = AF_INET;
    if (!NeighbourRow(on, ipv4, row) || !ParseDotted(on.address, source.Ipv4.sin_addr)) return {};
    for (const BroadcastInterface& other : BroadcastInterfaces()) {
        if (other.index != on.index && other.address == on.address) return {};
    }
    if (calls_.ResolveIpNetEntry2(&row, &source) != NO_ERROR || row.InterfaceIndex != on.index) {
        return {};
    }
    NeighbourEntry entry = EntryOf(row);
    if (!entry.mac.empty()) entry.age = std::chrono::milliseconds(0);
    return entry;
}

unsigned WinDatagramSocket::RoutedInterfaceIndex(const std::string& ipv4) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    if (!ParseDotted(ipv4, destination.sin_addr)) return 0;
    DWORD index = 0;
    return calls_.GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&destination), &index) == NO_ERROR
               ? index
               : 0;
}

WinStreamSocket::~WinStreamSocket() { Close(); }

bool WinStreamSocket::Create() {
    if (socket_ != kNoSocket) return false;  // a session is using it
    silenced_ = false;
    through_.reset();
    if (!StartWindowsSockets()) return false;
    SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return false;
    if (!SetNonBlocking(handle)) {
        CloseSocket(handle);
        return false;
    }
    socket_ = static_cast<std::uintptr_t>(handle);
    return true;
}

// The connection goes out through the interface (IP_UNICAST_IF: the route is looked up on that
// interface alone) from its address, so that what comes back arrives there. A socket that cannot
// be steered is not used: the routing table's way may reach another unit at the same address.
bool WinStreamSocket::BindToInterface(const BroadcastInterface& through) {
    if (socket_ == kNoSocket) return false;
    const auto handle = static_cast<SOCKET>(socket_);
    const DWORD index = htonl(through.index);  // IPv4 takes it in network byte order
    if (::setsockopt(handle, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index),
                     sizeof index) != 0) {
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (!ParseDotted(through.address, local.sin_addr) ||
        ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return false;
    }
    through_ = through;
    return true;
}

// Whether Windows has a route to `peer` on the port, from the port's address: the question as
// GetBestRoute2 documents it, with the port's interface index given (the lookup is then made on
// that interface alone). IP_UNICAST_IF and the bind steer the connection there; where the port
// has no route to the unit (its index gone stale, its address changed, the unit on another
// subnet) the session ends at once instead of waiting for a connection that cannot come.
bool WinStreamSocket::RoutedThrough(const BroadcastInterface& through, const sockaddr_in& peer) {
    SOCKADDR_INET source{};
    source.Ipv4.sin_family = AF_INET;
    SOCKADDR_INET destination{};
    destination.Ipv4 = peer;
    if (through.index == 0 || !ParseDotted(through.address, source.Ipv4.sin_addr)) return false;
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET chosenSource{};
    const DWORD result = calls_.GetBestRoute2(nullptr, through.index, &source, &destination, 0,
                                              &route, &chosenSource);
    if (result == NO_ERROR) return route.InterfaceIndex == through.index;
    // A stack without the lookup (Wine's) steers no connection either: it sends it through the
    // destination's own best interface, so that must be the port.
    if (result != ERROR_NOT_SUPPORTED && result != ERROR_CALL_NOT_IMPLEMENTED) return false;
    sockaddr_in peerAddress = peer;
    DWORD bestIndex = 0;
    return calls_.GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&peerAddress), &bestIndex) ==
               NO_ERROR &&
           bestIndex == through.index;
}

Clock::time_point WinStreamSocket::GiveUpAt() const {
    const Clock::time_point now = Clock::now();
    return silenceLimit_ >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                           : now + silenceLimit_;
}

// Waits in slices, calling the hook as soon as the call has to wait and then between slices.
// Ready also covers an error or a hang-up, for the caller to read out; a failed connect shows
// in the exception set on Windows.
WinStreamSocket::Wait WinStreamSocket::WaitFor(Direction direction, Clock::time_point giveUpAt) {
    for (;;) {
        if (waitHook_) waitHook_();
        if (socket_ == kNoSocket) return Wait::Failed;
        if (Clock::now() >= giveUpAt) return Wait::Silent;
        const auto handle = static_cast<SOCKET>(socket_);
        fd_set readable;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (direction == Direction::Read) FD_SET(handle, &readable);
        if (direction != Direction::Read) FD_SET(handle, &writable);
        if (direction == Direction::Connect) FD_SET(handle, &failed);
        timeval tv = Timeval(std::min(kWaitSliceMs, MillisecondsUntil(giveUpAt)));
        const int ready = ::select(0, &readable, &writable, &failed, &tv);
        if (ready > 0) return Wait::Ready;
        if (ready < 0) return Wait::Failed;
    }
}

int WinStreamSocket::Fail(Wait why) {
    silenced_ = why == Wait::Silent;
    return -1;
}

bool WinStreamSocket::Connect(const std::string& address, std::uint16_t port) {
    silenced_ = false;
    if (socket_ == kNoSocket) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    const std::optional<std::string> resolved = ResolveIpv4(address);
    if (!resolved || !ParseDotted(*resolved, peer.sin_addr)) return false;
    peer_ = *resolved;
    if (through_ && !RoutedThrough(*through_, peer)) return false;
    const auto handle = static_cast<SOCKET>(socket_);
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    const Wait waited = WaitFor(Direction::Connect, GiveUpAt());
    if (waited != Wait::Ready) {
        Fail(waited);
        return false;
    }
    int error = 0;
    int length = sizeof error;
    return ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
               0 &&
           error == 0;
}

int WinStreamSocket::Send(const std::uint8_t* data, std::size_t size) {
    silenced_ = false;
    if (socket_ == kNoSocket || size > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    Clock::time_point giveUpAt = GiveUpAt();
    while (sent < size) {
        const int n =
            ::send(static_cast<SOCKET>(socket_), reinterpret_cast<const char*>(data) + sent,
                   static_cast<int>(size - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            giveUpAt = GiveUpAt();
            continue;
        }
        if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            const Wait waited = WaitFor(Direction::Write, giveUpAt);
            if (waited != Wait::Ready) return Fail(waited);
            continue;
        }
        return -1;
    }
    return static_cast<int>(size);
}

int WinStreamSocket::Receive(std::uint8_t* buffer, std::size_t limit) {
    silenced_ = false;
    if (socket_ == kNoSocket) return -1;
    if (limit == 0) return 0;
    const int capacity = static_cast<int>(std::min<std::size_t>(limit, INT_MAX));
    const Clock::time_point giveUpAt = GiveUpAt();
    for (;;) {
        const int n =
            ::recv(static_cast<SOCKET>(socket_), reinterpret_cast<char*>(buffer), capacity, 0);
        if (n >= 0) return n;
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return -1;
        const Wait waited = WaitFor(Direction::Read, giveUpAt);
        if (waited != Wait::Ready) return Fail(waited);
    }
}

void WinStreamSocket::Close() {
    if (socket_ == kNoSocket) return;
    auto handle = static_cast<SOCKET>(socket_);
    CloseSocket(handle);
    socket_ = kNoSocket;
}

}  // namespace zubrel
