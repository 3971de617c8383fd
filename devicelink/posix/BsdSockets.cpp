// The real sockets over POSIX BSD sockets. The stream socket is non-blocking underneath so that
// a blocking call can wait in short slices, let the window repaint between them and give up
// once the device has been silent too long.
#include "devicelink/posix/BsdSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "devicelink/Ipv4Address.h"

namespace zubrel {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a stream socket waits without calling its wait hook.
constexpr int kWaitSliceMs = 50;

void CloseDescriptor(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int MillisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

std::string DottedAddress(const in_addr& address) {
    std::array<char, INET_ADDRSTRLEN> text{};
    return ::inet_ntop(AF_INET, &address, text.data(), text.size()) != nullptr ? text.data()
                                                                               : std::string();
}

}  // namespace

BsdDatagramSocket::~BsdDatagramSocket() { Close(); }

namespace {

// An IPv4 datagram socket on any local address and a port the stack picks, non-blocking, that
// tells each datagram's arrival interface where the system can. -1 on failure.
int OpenDatagramSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (!SetNonBlocking(fd) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        CloseDescriptor(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    return fd;
}

bool AllowBroadcast(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

}  // namespace

bool BsdDatagramSocket::Open() {
    Close();
    fd_ = OpenDatagramSocket();
    return fd_ >= 0;
}

bool BsdDatagramSocket::EnableBroadcast() {
    if (fd_ < 0) return false;
    broadcast_ = true;
    bool all = AllowBroadcast(fd_);
    for (const PerInterface& socket : perInterface_) all = AllowBroadcast(socket.fd) && all;
    return all;
}

int BsdDatagramSocket::SocketThrough(const BroadcastInterface& through) {
    for (const PerInterface& socket : perInterface_) {
        if (socket.interfaceName == through.name) return socket.fd;
    }
    const int fd = OpenDatagramSocket();
    if (fd < 0) return -1;
    if (broadcast_) AllowBroadcast(fd);
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    std::unique_ptr<FrameTap> frames;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
        frames = FrameTap::Open(ntohs(local.sin_port));
    }
    perInterface_.push_back({fd, through.name, std::move(frames)});
    return fd;
}

std::vector<BroadcastInterface> BsdDatagramSocket::BroadcastInterfaces() {
    std::vector<BroadcastInterface> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        // An interface with several addresses still gets one probe.
        const std::string name = entry->ifa_name;
        if (std::any_of(found.begin(), found.end(),
                        [&](const BroadcastInterface& known) { return known.name == name; })) {
            continue;
        }
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        // Up but not running: no carrier (a cable pulled, a fixture with nothing in it).
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        found.push_back(
            {name, index, DottedAddress(address->sin_addr), (flags & IFF_RUNNING) != 0});
    }
    ::freeifaddrs(list);
    return found;
}

bool BsdDatagramSocket::SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                               std::uint16_t port) {
    return Send(fd_, data, size, ipv4, port, nullptr);
}

bool BsdDatagramSocket::SendThrough(const BroadcastInterface& through, const std::uint8_t* data,
                                    std::size_t size, const std::string& ipv4, std::uint16_t port) {
    if (fd_ < 0) return false;
    return Send(SocketThrough(through), data, size, ipv4, port, &through);
}

bool BsdDatagramSocket::Send(int fd, const std::uint8_t* data, std::size_t size,
                             const std::string& ipv4, std::uint16_t port,
                             const BroadcastInterface* through) {
    if (fd < 0) return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (::inet_aton(ipv4.c_str(), &destination.sin_addr) == 0) return false;

    iovec payload{const_cast<std::uint8_t*>(data), size};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    // IP_PKTINFO picks the outgoing interface per datagram and needs no privileges, unlike
    // binding the socket to a device.
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    if (through != nullptr) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(through->index);
        ::inet_aton(through->address.c_str(), &info.ipi_spec_dst);
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

int BsdDatagramSocket::WaitReadable(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    std::vector<pollfd> entries{{fd_, POLLIN, 0}};
    for (const PerInterface& socket : perInterface_) entries.push_back({socket.fd, POLLIN, 0});
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), MillisecondsUntil(deadline));
        if (ready > 0) {
            const bool invalid = std::any_of(entries.begin(), entries.end(), [](const pollfd& e) {
                return (e.revents & POLLNVAL) != 0;
            });
            return invalid ? -1 : 1;
        }
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int BsdDatagramSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t limit,
                                   DatagramOrigin& origin) {
    if (fd_ < 0) return -1;
    // Starts after the socket read last, so a busy interface cannot starve the others.
    const std::size_t sockets = perInterface_.size() + 1;
    for (std::size_t tried = 0; tried < sockets; ++tried) {
        const std::size_t at = (nextToRead_ + tried) % sockets;
        const int fd = at == 0 ? fd_ : perInterface_[at - 1].fd;
        sockaddr_in sender{};
        iovec into{buffer, limit};
        alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo)) + 64> control{};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &into;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t received = 0;
        do {
            // Without MSG_TRUNC the result is the number of bytes stored; the rest of a longer
            // datagram is dropped by the kernel.
            received = ::recvmsg(fd, &message, 0);
        } while (received < 0 && errno == EINTR);
        if (received < 0) continue;
        nextToRead_ = at + 1;

        origin.address =
            sender.sin_family == AF_INET ? DottedAddress(sender.sin_addr) : std::string();
        origin.arrivedThrough.clear();
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            std::array<char, IF_NAMESIZE> name{};
            if (::if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name.data()) != nullptr) {
                origin.arrivedThrough = name.data();
            }
        }
        // A per-interface socket's datagram answers the probe that went out through its
        // interface, wherever it came in.
        origin.interfaceName = at > 0 ? perInterface_[at - 1].interfaceName : origin.arrivedThrough;
        origin.frameSource.clear();
        if (at > 0 && perInterface_[at - 1].frames && sender.sin_family == AF_INET) {
            origin.frameSource =
                perInterface_[at - 1].frames->SourceOf(origin.address, ntohs(sender.sin_port));
        }
        return static_cast<int>(received);
    }
    return -1;
}

void BsdDatagramSocket::Close() {
    CloseDescriptor(fd_);
    for (PerInterface& socket : perInterface_) CloseDescriptor(socket.fd);
    perInterface_.clear();
    broadcast_ = false;
    nextToRead_ = 0;
}

// The kernel cannot be told to drop an entry without CAP_NET_ADMIN, but takes the unit's answer
// to a request of our own once the entry is older than its lock time.
NeighbourEntry BsdDatagramSocket::ResolveNeighbour(const BroadcastInterface& on,
                                                   const std::string& ipv4) {
    constexpr std::chrono::milliseconds kAnswerWithin{300};
    const std::string mac = AskWhoHas(on.index, on.address, ipv4, kAnswerWithin);
    if (mac.empty()) return {};
    return {mac, std::chrono::milliseconds(0)};
}

// Asks the kernel for its IPv4 neighbour table over rtnetlink (a dump, which needs no
// privileges) and picks the entry of `ipv4` on `on`. An entry still being resolved, or that
// failed to be, holds no address. Its age is the youngest of when the kernel last confirmed it
// and when the device last changed it.
NeighbourEntry BsdDatagramSocket::Neighbour(const BroadcastInterface& on, const std::string& ipv4) {
    return NeighbourOf(on.index, ipv4);
}

NeighbourEntry NeighbourOf(unsigned index, const std::string& ipv4) {
    in_addr wanted{};
    if (::inet_aton(ipv4.c_str(), &wanted) == 0) return {};
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {};
    struct {
        nlmsghdr header;
        ndmsg neighbour;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.neighbour.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        CloseDescriptor(fd);
        return {};
    }
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    NeighbourEntry found;
    alignas(nlmsghdr) std::array<std::uint8_t, 32768> reply{};
    for (bool done = false; !done;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 1000) <= 0) break;
        const ssize_t size = ::recv(fd, reply.data(), reply.size(), 0);
        if (size <= 0) break;
        std::size_t left = static_cast<std::size_t>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (header->nlmsg_type != RTM_NEWNEIGH) continue;
            const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(header));
            if (neighbour->ndm_family != AF_INET ||
                static_cast<unsigned>(neighbour->ndm_ifindex) != index ||
                (neighbour->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0) {
                continue;
            }
            bool matches = false;
            NeighbourEntry candidate;
            int attributesLeft = static_cast<int>(RTM_PAYLOAD(header));
            for (auto* attribute = reinterpret_cast<const rtattr*>(
                     reinterpret_cast<const std::uint8_t*>(neighbour) + NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(attribute, attributesLeft);
                 attribute = RTA_NEXT(attribute, attributesLeft)) {
                const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
                const std::size_t length = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == NDA_DST && length == sizeof wanted) {
                    matches = std::memcmp(data, &wanted, sizeof wanted) == 0;
                } else if (attribute->rta_type == NDA_LLADDR && length > 0) {
                    candidate.mac = LinkAddressText(data, length);
                } else if (attribute->rta_type == NDA_CACHEINFO &&
                           length >= sizeof(nda_cacheinfo) && ticksPerSecond > 0) {
                    nda_cacheinfo times{};
                    std::memcpy(&times, data, sizeof times);
                    // A change counts only where the device made it (it asked for the host, or
                    // answered the kernel's question); in DELAY and PROBE the last change was
                    // the host's own traffic to an address it has not heard from.
                    const bool learnt = (neighbour->ndm_state & (NUD_STALE | NUD_REACHABLE)) != 0;
                    const long long ticks = learnt
                                                ? std::min(times.ndm_confirmed, times.ndm_updated)
                                                : times.ndm_confirmed;
                    // The oldest it may be: the kernel rounds down to its tick.
                    candidate.age = std::chrono::milliseconds((ticks + 1) * 1000 / ticksPerSecond);
                }
            }
            if (matches && !candidate.mac.empty()) found = candidate;
        }
    }
    CloseDescriptor(fd);
    return found;
}

BsdStreamSocket::~BsdStreamSocket() { Close(); }

bool BsdStreamSocket::Create() {
    if (fd_ >= 0) return false;  // a session is using it
    silenced_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd_ >= 0;
}

// Binding to the device needs no privileges on a socket that is not bound to one yet (Linux
// 5.7 and later).
bool BsdStreamSocket::BindToInterface(const BroadcastInterface& through) {
    through_ = through;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, through.name.c_str(),
                                    static_cast<socklen_t>(through.name.size())) == 0;
}

// The SYN-ACK's own frame where it was seen; else the neighbour entry the connection went out
// to, which the kernel resolved for the SYN: only the unit holding that address took it.
std::string BsdStreamSocket::PeerLinkAddress() {
    if (!handshakeSource_.empty()) return handshakeSource_;
    if (through_.index == 0 || peer_.empty()) return {};
    return NeighbourOf(through_.index, peer_).mac;
}

Clock::time_point BsdStreamSocket::GiveUpAt() const {
    const Clock::time_point now = Clock::now();
    return silenceLimit_ >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                           : now + silenceLimit_;
}

// Waits in slices, calling the hook as soon as the call has to wait and then between slices,
// so that the window's work overlaps the wait for the device. Ready also covers an error or a
// hang-up, for the caller to read out.
BsdStreamSocket::Wait BsdStreamSocket::WaitFor(short events, Clock::time_point giveUpAt) {
    for (;;) {
        if (waitHook_) waitHook_();
        if (fd_ < 0) return Wait::Failed;
        if (Clock::now() >= giveUpAt) return Wait::Silent;
        pollfd entry{fd_, events, 0};
        const int ready = ::poll(&entry, 1, std::min(kWaitSliceMs, MillisecondsUntil(giveUpAt)));
        if (ready > 0) return (entry.revents & POLLNVAL) == 0 ? Wait::Ready : Wait::Failed;
        if (ready < 0 && errno != EINTR) return Wait::Failed;
    }
}

int BsdStreamSocket::Fail(Wait why) {
    silenced_ = why == Wait::Silent;
    return -1;
}

bool BsdStreamSocket::Connect(const std::string& address, std::uint16_t port) {
    silenced_ = false;
    if (fd_ < 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    const std::optional<std::string> resolved = ResolveIpv4(address);
    if (!resolved || ::inet_aton(resolved->c_str(), &peer.sin_addr) == 0) return false;
    peer_ = *resolved;
    handshakeSource_.clear();
    const std::unique_ptr<HandshakeTap> tap = HandshakeTap::Open(through_.index, peer_, port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        const Wait waited = WaitFor(POLLOUT, GiveUpAt());
        if (waited != Wait::Ready) {
            Fail(waited);
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return false;
        }
    }
    sockaddr_in local{};
    socklen_t localSize = sizeof local;
    if (tap && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
        handshakeSource_ = tap->SourceFor(ntohs(local.sin_port));
    }
    return true;
}

int BsdStreamSocket::Send(const std::uint8_t* data, std::size_t size) {
    silenced_ = false;
    if (fd_ < 0 || size > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    Clock::time_point giveUpAt = GiveUpAt();
    while (sent < size) {
        const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            giveUpAt = GiveUpAt();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait waited = WaitFor(POLLOUT, giveUpAt);
            if (waited != Wait::Ready) return Fail(waited);
            continue;
        }
        return -1;
    }
    return static_cast<int>(size);
}

int BsdStreamSocket::Receive(std::uint8_t* buffer, std::size_t limit) {
    silenced_ = false;
    if (fd_ < 0) return -1;
    if (limit == 0) return 0;
    limit = std::min<std::size_t>(limit, INT_MAX);
    const Clock::time_point giveUpAt = GiveUpAt();
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, limit, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const Wait waited = WaitFor(POLLIN, giveUpAt);
        if (waited != Wait::Ready) return Fail(waited);
    }
}

void BsdStreamSocket::Close() { CloseDescriptor(fd_); }

}  // namespace zubrel
