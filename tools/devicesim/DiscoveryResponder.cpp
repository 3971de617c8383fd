// Discovery answers. The destination of each probe is taken from IP_PKTINFO so the log shows
// whether the tool really broadcast it.
#include "DiscoveryResponder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "BoundSocket.h"
#include "Pause.h"

namespace devicesim {

namespace {

// Waits for discovery probes on a UDP socket, logs each one and answers those that match these 20
// bytes exactly: the four given here, then sixteen zeros. Open must succeed before Run, which
// polls the socket and calls Answer and then Flood itself. Delays, answers and floods therefore
// hold up the reading of the next probe. The same bytes also serve as the normal reply.
constexpr std::array<std::uint8_t, 20> kExpectedProbe = {0x43, 0x21, 0x30, 0x39};

std::string Text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::vector<std::uint8_t> ReplyBytes(ProbeReply mode) {
    switch (mode) {
        case ProbeReply::Normal:
            return {kExpectedProbe.begin(), kExpectedProbe.end()};
        case ProbeReply::Swapped: {
            // Still 20 bytes long, but starting 43 21 39 30 instead of 43 21 30 39.
            std::vector<std::uint8_t> reply(kExpectedProbe.begin(), kExpectedProbe.end());
            std::swap(reply[2], reply[3]);
            return reply;
        }
        case ProbeReply::Short:
            return {0x43, 0x21, 0x30};
        case ProbeReply::Long: {
            // The right first four bytes in a datagram of the wrong length: from index 4 each byte
            // holds its own index, up to 63 in the last.
            std::vector<std::uint8_t> reply(64);
            for (std::size_t i = 4; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
            reply[0] = 0x43;
            reply[1] = 0x21;
            reply[2] = 0x30;
            reply[3] = 0x39;
            return reply;
        }
        // Leads to the empty vector, which Answer takes as the order to send nothing.
        case ProbeReply::None:
            break;
    }
    return {};
}

const char* ModeName(ProbeReply mode) {
    switch (mode) {
        case ProbeReply::Normal:
            return "normal";
        case ProbeReply::Swapped:
            return "swapped";
        case ProbeReply::Short:
            return "short";
        case ProbeReply::Long:
            return "long";
        case ProbeReply::None:
            return "none";
    }
    return "?";
}

}  // namespace

bool DiscoveryResponder::Open() {
    BoundSocket bound =
        OpenBoundSocket(SOCK_DGRAM, options_.bindAddress, options_.udpPort, log_, "discovery");
    // Returns before the members are touched, so a failed Open leaves socket_ and port_ as they
    // were.
    if (!bound.fd.valid()) return false;
    // Tells each probe's destination, so that the log shows it went to the broadcast address.
    const int on = 1;
    ::setsockopt(bound.fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    port_ = bound.port;
    socket_ = std::move(bound.fd);
    log_.Write("discovery: listening on UDP %s:%u, answer %s", options_.bindAddress.c_str(), port_,
               ModeName(options_.probeReply));
    return true;
}

void DiscoveryResponder::Run(const std::atomic<bool>& stop) {
    std::array<std::uint8_t, 2048> datagram{};
    while (!stop.load()) {
        pollfd entry{socket_.get(), POLLIN, 0};
        // The 100 ms limit lets an idle loop notice `stop`. A timeout (0) and an error (-1) both
        // go back to that check.
        const int ready = ::poll(&entry, 1, 100);
        if (ready <= 0) continue;

        sockaddr_in asker{};
        iovec part{datagram.data(), datagram.size()};
        // Holds cmsghdr structures, hence the alignment; CMSG_SPACE counts the header and padding
        // as well as the in_pktinfo.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        // Filled in anew on each pass, because recvmsg overwrites the name and control lengths
        // with what it received.
        msghdr message{};
        message.msg_name = &asker;
        message.msg_namelen = sizeof asker;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps the loop from blocking if the datagram poll reported is gone by now.
        // A size of 0 is an empty datagram, not an error, and is logged like any other.
        const ssize_t size = ::recvmsg(socket_.get(), &message, MSG_DONTWAIT);
        if (size < 0) continue;

        std::string destination = "?";
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                destination = Text(info.ipi_addr);
            }
        }
        // The size is compared first because the buffer is not cleared between datagrams: a 4-byte
        // probe after a full one would still have the old 16 bytes behind it.
        const bool expected = static_cast<std::size_t>(size) == kExpectedProbe.size() &&
                              std::memcmp(datagram.data(), kExpectedProbe.data(), 20) == 0;
        log_.Write("discovery: probe of %zd bytes from %s:%u to %s:%u, %s", size,
                   Text(asker.sin_addr).c_str(), ntohs(asker.sin_port), destination.c_str(), port_,
                   expected ? "as expected" : "NOT the expected probe");
        // Comes before the check on `expected`, so that a wrong probe can be looked at too. At
        // most 2048 bytes of it are kept, the size of the buffer.
        if (!options_.probeOut.empty()) {
            WriteFileAtomically(options_.probeOut, datagram.data(), static_cast<std::size_t>(size));
        }
        if (!expected) continue;

        // Adds to the delay inside Answer: with probeDelayMs 50 and delayMicroseconds 200, the
        // first answer leaves after about 50,200 microseconds.
        SleepMicroseconds(options_.probeDelayMs * 1000L);
        Answer(asker);
        // A negative probeRepeatMs means a single answer, while 0 sends the second with no extra
        // pause.
        if (options_.probeRepeatMs >= 0 && options_.probeReply != ProbeReply::None) {
            SleepMicroseconds(options_.probeRepeatMs * 1000L);
            Answer(asker);
        }
        if (options_.floodSeconds > 0) Flood(asker, stop);
    }
}

void DiscoveryResponder::Answer(const sockaddr_in& asker) {
    const std::vector<std::uint8_t> reply = ReplyBytes(options_.probeReply);
    if (reply.empty()) {
        log_.Write("discovery: not answering");
        return;
    }
    SleepMicroseconds(options_.delayMicroseconds);
    const ssize_t sent = ::sendto(socket_.get(), reply.data(), reply.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&asker), sizeof asker);
    if (sent < 0) {
        // The line troubleshooting quotes: a tool on another subnet, which a real device cannot
        // answer either.
        const bool offSubnet = errno == ENETUNREACH || errno == EHOSTUNREACH;
        log_.Write("discovery: answer to %s:%u failed: %s%s", Text(asker.sin_addr).c_str(),
                   ntohs(asker.sin_port), std::strerror(errno),
                   offSubnet ? " (the tool's address is not on this device's subnet)" : "");
    } else {
        log_.Write("discovery: answered %zu bytes (%s) to %s:%u", reply.size(),
                   ModeName(options_.probeReply), Text(asker.sin_addr).c_str(),
                   ntohs(asker.sin_port));
    }
}

void DiscoveryResponder::Flood(const sockaddr_in& asker, const std::atomic<bool>& stop) {
    // Bytes 2-3 are not 0x30 0x39, so none of these may count as a device.
    std::array<std::uint8_t, 20> junk = {0x43, 0x21, 0x00, 0x00};
    // The steady clock keeps the flood's length right even if the system time is changed
    // meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options_.floodSeconds);
    long count = 0;
    long failed = 0;
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
        // Keeps the low byte of the count, so neighbouring datagrams differ and the values start
        // again at 0 after 255.
        junk[4] = static_cast<std::uint8_t>(count);
        if (::sendto(socket_.get(), junk.data(), junk.size(), 0,
                     reinterpret_cast<const sockaddr*>(&asker), sizeof asker) < 0) {
            ++failed;
        }
        // Counts attempts, failed ones included: 1000 tries with 3 failures are logged as 1000
        // datagrams (3 failed).
        ++count;
        SleepMicroseconds(options_.floodIntervalMicroseconds);
    }
    log_.Write("discovery: flooded %s:%u with %ld datagrams for %d s (%ld failed)",
               Text(asker.sin_addr).c_str(), ntohs(asker.sin_port), count, options_.floodSeconds,
               failed);
}

}  // namespace devicesim
