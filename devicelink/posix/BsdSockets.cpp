// The real sockets over POSIX BSD sockets. The stream socket is non-blocking underneath so that
// a blocking call can wait in short slices, let the window repaint between them and give up
// once the device has been silent too long.
#include "devicelink/posix/BsdSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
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

bool BsdDatagramSocket::Open() {
    Close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    if (!SetNonBlocking(fd_) ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        CloseDescriptor(fd_);
        return false;
    }
    // Tells each answer's arrival interface; a system without it just cannot say.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    return true;
}

bool BsdDatagramSocket::EnableBroadcast() {
    const int on = 1;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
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
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        found.push_back({name, index, DottedAddress(address->sin_addr)});
    }
    ::freeifaddrs(list);
    return found;
}

bool BsdDatagramSocket::SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                               std::uint16_t port) {
    return Send(data, size, ipv4, port, nullptr);
}

bool BsdDatagramSocket::SendThrough(const BroadcastInterface& through, const std::uint8_t* data,
                                    std::size_t size, const std::string& ipv4, std::uint16_t port) {
    return Send(data, size, ipv4, port, &through);
}

bool BsdDatagramSocket::Send(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                             std::uint16_t port, const BroadcastInterface* through) {
    if (fd_ < 0) return false;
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
        sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

int BsdDatagramSocket::WaitReadable(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
        if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? -1 : 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int BsdDatagramSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t limit,
                                   DatagramOrigin& origin) {
    if (fd_ < 0) return -1;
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
        received = ::recvmsg(fd_, &message, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return -1;

    origin.address = sender.sin_family == AF_INET ? DottedAddress(sender.sin_addr) : std::string();
    origin.interfaceName.clear();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        std::array<char, IF_NAMESIZE> name{};
        if (::if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name.data()) != nullptr) {
            origin.interfaceName = name.data();
        }
    }
    return static_cast<int>(received);
}

void BsdDatagramSocket::Close() { CloseDescriptor(fd_); }

BsdStreamSocket::~BsdStreamSocket() { Close(); }

bool BsdStreamSocket::Create() {
    if (fd_ >= 0) return false;  // a session is using it
    silenced_ = false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd_ >= 0;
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
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    const Wait waited = WaitFor(POLLOUT, GiveUpAt());
    if (waited != Wait::Ready) {
        Fail(waited);
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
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
