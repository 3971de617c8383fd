// The real sockets over POSIX BSD sockets. The stream socket is non-blocking underneath so that
// a blocking call can wait in short slices and let the window repaint between them.
#include "devicelink/BsdSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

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

// A dotted address as inet_aton reads it ("127.1" included), else the first IPv4 address the
// resolver knows for the name.
bool ResolveIpv4(const std::string& address, in_addr& out) {
    if (::inet_aton(address.c_str(), &out) != 0) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// Waits until `events` are ready on fd, in slices, calling the hook as soon as the call has to
// wait and then between slices, so that the window's work overlaps the wait for the device.
// true: ready (or the socket reports an error or hang-up, for the caller to read out);
// false: the wait itself failed.
bool WaitInSlices(int fd, short events, const WaitHook& hook) {
    for (;;) {
        if (hook) hook();
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, kWaitSliceMs);
        if (ready > 0) return (entry.revents & POLLNVAL) == 0;
        if (ready < 0 && errno != EINTR) return false;
    }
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
    return true;
}

bool BsdDatagramSocket::EnableBroadcast() {
    const int on = 1;
    return fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool BsdDatagramSocket::SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                               std::uint16_t port) {
    if (fd_ < 0) return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (::inet_aton(ipv4.c_str(), &destination.sin_addr) == 0) return false;
    ssize_t sent = 0;
    do {
        sent = ::sendto(fd_, data, size, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

int BsdDatagramSocket::WaitReadable(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int leftMs =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, leftMs);
        if (ready > 0) return (entry.revents & POLLNVAL) != 0 ? -1 : 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int BsdDatagramSocket::ReceiveFrom(std::uint8_t* buffer, std::size_t limit) {
    if (fd_ < 0) return -1;
    ssize_t received = 0;
    do {
        // Without MSG_TRUNC the result is the number of bytes stored; the rest of a longer
        // datagram is dropped by the kernel.
        received = ::recvfrom(fd_, buffer, limit, 0, nullptr, nullptr);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int>(received);
}

void BsdDatagramSocket::Close() { CloseDescriptor(fd_); }

BsdStreamSocket::~BsdStreamSocket() { Close(); }

bool BsdStreamSocket::Create() {
    if (fd_ >= 0) return false;  // a session is using it
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd_ >= 0;
}

bool BsdStreamSocket::Connect(const std::string& address, std::uint16_t port) {
    if (fd_ < 0) return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (!ResolveIpv4(address, peer.sin_addr)) return false;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!WaitInSlices(fd_, POLLOUT, waitHook_) || fd_ < 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int BsdStreamSocket::Send(const std::uint8_t* data, std::size_t size) {
    if (fd_ < 0 || size > static_cast<std::size_t>(INT_MAX)) return -1;
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitInSlices(fd_, POLLOUT, waitHook_) || fd_ < 0) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<int>(size);
}

int BsdStreamSocket::Receive(std::uint8_t* buffer, std::size_t limit) {
    if (fd_ < 0) return -1;
    if (limit == 0) return 0;
    limit = std::min<std::size_t>(limit, INT_MAX);
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, limit, 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitInSlices(fd_, POLLIN, waitHook_) || fd_ < 0) return -1;
    }
}

void BsdStreamSocket::Close() { CloseDescriptor(fd_); }

}  // namespace zubrel
