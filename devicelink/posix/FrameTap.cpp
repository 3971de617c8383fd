// A packet socket per interface, filtered in the kernel to UDP datagrams for one local port.
#include "devicelink/posix/FrameTap.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zubrel {

namespace {

// Frames kept while waiting for their datagrams; more than a probe cycle's answers.
constexpr std::size_t kFramesKept = 256;

}  // namespace

std::unique_ptr<FrameTap> FrameTap::Open(std::uint16_t localPort) {
    // Protocol 0 until the filter is on: the socket sees no frame of any other program's.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // The network header first (SOCK_DGRAM): unfragmented UDP to `localPort`, up to 128 bytes.
    std::array<sock_filter, 9> code = {{
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // fragment offset, more fragments
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 4, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, localPort, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 128),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_IP);
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FrameTap>(new FrameTap(fd));
}

FrameTap::~FrameTap() { ::close(fd_); }

void FrameTap::TakeWaiting() {
    std::array<std::uint8_t, 128> packet{};
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return;
        // Frames this host sent itself show too (PACKET_OUTGOING): never a unit's.
        if (from.sll_pkttype == PACKET_OUTGOING || from.sll_halen == 0) continue;
        const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        if (size < static_cast<ssize_t>(headerLength + 8) || headerLength < 20) continue;
        Frame frame;
        std::memcpy(&frame.sender, &packet[12], sizeof frame.sender);
        frame.senderPort =
            static_cast<std::uint16_t>(packet[headerLength] << 8 | packet[headerLength + 1]);
        for (unsigned i = 0; i < from.sll_halen && i < sizeof from.sll_addr; ++i) {
            std::array<char, 4> part{};
            std::snprintf(part.data(), part.size(), i == 0 ? "%02x" : ":%02x", from.sll_addr[i]);
            frame.source += part.data();
        }
        if (frames_.size() == kFramesKept) frames_.pop_front();
        frames_.push_back(std::move(frame));
    }
}

std::string FrameTap::SourceOf(const std::string& ipv4, std::uint16_t port) {
    in_addr sender{};
    if (::inet_aton(ipv4.c_str(), &sender) == 0) return {};
    TakeWaiting();
    for (auto frame = frames_.begin(); frame != frames_.end(); ++frame) {
        if (frame->sender != sender.s_addr || frame->senderPort != port) continue;
        std::string source = std::move(frame->source);
        frames_.erase(frames_.begin(), frame + 1);
        return source;
    }
    return {};
}

}  // namespace zubrel
