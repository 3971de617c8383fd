// A packet socket per interface, filtered in the kernel to UDP datagrams for one local port.
#include "devicelink/posix/FrameTap.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zubrel {

namespace {

// Frames kept while waiting for their datagrams; more than a probe cycle's answers.
constexpr std::size_t kFramesKept = 256;

// An ARP packet for IPv4 over Ethernet, after the link-layer header.
struct ArpPacket {
    // The defaults describe a request, with the two-byte fields already in network order.
    // AskWhoHas fills in three addresses and leaves targetMac zero, as that is what the request
    // asks for. Packed, the struct is 28 bytes with operation at offset 6 and senderIp at 14, the
    // offsets its filter loads.
    std::uint16_t hardware = htons(ARPHRD_ETHER);
    std::uint16_t protocol = htons(ETH_P_IP);
    std::uint8_t hardwareLength = ETH_ALEN;
    std::uint8_t protocolLength = 4;
    std::uint16_t operation = htons(ARPOP_REQUEST);
    std::array<std::uint8_t, ETH_ALEN> senderMac{};
    std::array<std::uint8_t, 4> senderIp{};
    std::array<std::uint8_t, ETH_ALEN> targetMac{};
    std::array<std::uint8_t, 4> targetIp{};
} __attribute__((packed));

// A packet socket on the IPv4 frames that `code` passes, through interface `index` (0: any);
// -1 where the system does not allow one. The network header comes first (SOCK_DGRAM).
template <std::size_t N>
int OpenIpTap(std::array<sock_filter, N>& code, unsigned index) {
    // Protocol 0 until the filter is on: the socket sees no frame of any other program's.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(ETH_P_IP);
    // Binding with index 0 matches every interface. The bind also sets the protocol and so starts
    // delivery, which is why the filter is attached before it in the condition below.
    local.sll_ifindex = static_cast<int>(index);
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next waiting frame from another host: its network-layer bytes (at least `least` after
// the IPv4 header, whose length it gives), and its link-layer source. False when none waits.
struct TappedFrame {
    // Both IPv4 filters cut a frame to 128 bytes, the size of this buffer. The longest IPv4 header
    // is 60 bytes, so the ports behind it still fit.
    std::array<std::uint8_t, 128> packet{};
    std::size_t headerLength = 0;
    std::string source;
};
// Reads until a frame qualifies and drops the others for good. The socket does not block, so an
// empty queue ends the loop through the error return; `frame` may then hold leftovers and must not
// be used.
bool NextFrame(int fd, std::size_t least, TappedFrame& frame) {
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(fd, frame.packet.data(), frame.packet.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) return false;
        // Frames this host sent itself show too (PACKET_OUTGOING): never a unit's.
        if (from.sll_pkttype == PACKET_OUTGOING || from.sll_halen == 0) continue;
        // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes,
        // 0x46 gives 24. With `least` 8, a frame with a 20-byte header needs 28 bytes to pass.
        frame.headerLength = static_cast<std::size_t>(frame.packet[0] & 0x0F) * 4;
        if (size < static_cast<ssize_t>(frame.headerLength + least) || frame.headerLength < 20) {
            continue;
        }
        // The length is capped at the size of sll_addr, since some link types have addresses
        // longer than that field.
        frame.source = LinkAddressText(from.sll_addr,
                                       std::min<std::size_t>(from.sll_halen, sizeof from.sll_addr));
        return true;
    }
}

}  // namespace

// Sends one broadcast request and waits for a reply that passes the filter. Bad address text, an
// unknown interface, a refused socket, a failed send and a timeout all give the same empty string.
std::string AskWhoHas(unsigned index, const std::string& ownAddress, const std::string& ipv4,
                      std::chrono::milliseconds wait) {
    in_addr own{};
    in_addr target{};
    std::array<char, IF_NAMESIZE> name{};
    if (::inet_aton(ownAddress.c_str(), &own) == 0 || ::inet_aton(ipv4.c_str(), &target) == 0 ||
        ::if_indextoname(index, name.data()) == nullptr) {
        return {};
    }
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    std::string answer;
    // SIOCGIFHWADDR finds the interface by name, hence the index was turned into one above.
    ifreq hardware{};
    std::memcpy(hardware.ifr_name, name.data(), sizeof hardware.ifr_name);
    // Only replies from the address asked about.
    std::array<sock_filter, 6> code = {{
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // operation
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPOP_REPLY, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 14),  // sender's protocol address
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(target.s_addr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, sizeof(ArpPacket)),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    // BPF loads yield host order, so the filter compares against ntohl of the address. Jump counts
    // are instructions skipped: a packet that is not a reply skips 3 and lands on the final return
    // of 0, which drops it.
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = static_cast<int>(index);
    // The socket is filtered and bound before the request goes out, so even an immediate reply is
    // queued for the loop below.
    if (::ioctl(fd, SIOCGIFHWADDR, &hardware) == 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) == 0) {
        ArpPacket request;
        std::memcpy(request.senderMac.data(), hardware.ifr_hwaddr.sa_data, ETH_ALEN);
        std::memcpy(request.senderIp.data(), &own.s_addr, 4);
        std::memcpy(request.targetIp.data(), &target.s_addr, 4);
        // The copy keeps the ARP protocol and the interface index; with SOCK_DGRAM the kernel
        // builds the link-layer header from this address.
        sockaddr_ll everyone = link;
        everyone.sll_halen = ETH_ALEN;
        std::memset(everyone.sll_addr, 0xFF, ETH_ALEN);
        if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&everyone),
                     sizeof everyone) == static_cast<ssize_t>(sizeof request)) {
            const auto giveUpAt = std::chrono::steady_clock::now() + wait;
            while (answer.empty()) {
                // The time left is worked out anew each round, so ignored frames do not extend the
                // wait: with 500 ms allowed and one ignored after 120, the next poll gets 380.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    giveUpAt - std::chrono::steady_clock::now());
                pollfd entry{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                    break;
                }
                ArpPacket reply;
                sockaddr_ll from{};
                socklen_t fromSize = sizeof from;
                const ssize_t size = ::recvfrom(fd, &reply, sizeof reply, 0,
                                                reinterpret_cast<sockaddr*>(&from), &fromSize);
                // The filter cuts replies to the size of ArpPacket, so Ethernet padding does not
                // upset this exact comparison. A failed or short read just starts another round.
                if (size == static_cast<ssize_t>(sizeof reply) &&
                    from.sll_pkttype != PACKET_OUTGOING) {
                    // The address comes from the sender field inside the ARP packet, not from
                    // `from`. A non-empty text ends the loop.
                    answer = LinkAddressText(reply.senderMac.data(), reply.senderMac.size());
                }
            }
        }
    }
    ::close(fd);
    return answer;
}

// Each part needs at most four chars: colon, two digits and the terminator. A size of 0 gives an
// empty string.
std::string LinkAddressText(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        std::array<char, 4> part{};
        std::snprintf(part.data(), part.size(), i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += part.data();
    }
    return text;
}

std::unique_ptr<FrameTap> FrameTap::Open(std::uint16_t localPort) {
    // Unfragmented UDP to `localPort`, up to 128 bytes.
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
    // The mask 0x3FFF covers the more-fragments bit and the offset but not don't-fragment: 0x4000
    // passes, 0x2000 is dropped. BPF_MSH puts the header length in X, so with 20 bytes the port is
    // loaded from offset 22.
    const int fd = OpenIpTap(code, 0);
    if (fd < 0) return nullptr;
    return std::unique_ptr<FrameTap>(new FrameTap(fd));
}

FrameTap::~FrameTap() { ::close(fd_); }

// Empties the socket into frames_ without blocking, oldest first. The 8 asked of NextFrame is the
// UDP header's size.
void FrameTap::TakeWaiting() {
    TappedFrame tapped;
    while (NextFrame(fd_, 8, tapped)) {
        const std::size_t udp = tapped.headerLength;
        Frame frame;
        // The source address stays in network order, because SourceOf compares it with inet_aton's
        // result directly. The port is put into host order: bytes 0x1F 0x90 become 8080.
        std::memcpy(&frame.sender, &tapped.packet[12], sizeof frame.sender);
        frame.senderPort =
            static_cast<std::uint16_t>(tapped.packet[udp] << 8 | tapped.packet[udp + 1]);
        frame.source = std::move(tapped.source);
        // When full, the oldest frame makes room, and a later SourceOf for it finds nothing.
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
        // The match and everything before it go: with A, B, C queued, asking for B leaves only C.
        // Callers must therefore ask in the order the datagrams arrived. Without a match the queue
        // stays as it is.
        frames_.erase(frames_.begin(), frame + 1);
        return source;
    }
    return {};
}

std::unique_ptr<HandshakeTap> HandshakeTap::Open(unsigned index, const std::string& ipv4,
                                                 std::uint16_t port) {
    in_addr peer{};
    // Index 0 is refused because OpenIpTap would take it as any interface.
    if (index == 0 || ::inet_aton(ipv4.c_str(), &peer) == 0) return nullptr;
    constexpr std::uint8_t kSynAck = 0x12;
    // An unfragmented TCP segment from the peer's
    // address and port with SYN and ACK set.
    std::array<sock_filter, 14> code = {{
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 10),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12),  // source address
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(peer.s_addr), 0, 8),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // fragment offset, more fragments
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 6, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),   // source port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 3),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),  // flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSynAck),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSynAck, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 128),
    }};
    // Flags are masked before the comparison, so further bits do not matter: 0x52 & 0x12 is 0x12
    // and passes, a plain SYN (0x02) does not. The local port is not filtered here; SourceFor
    // checks it.
    const int fd = OpenIpTap(code, index);
    if (fd < 0) return nullptr;
    return std::unique_ptr<HandshakeTap>(new HandshakeTap(fd));
}

HandshakeTap::~HandshakeTap() { ::close(fd_); }

// Frames read on the way to the match are discarded, so asking for one port can use up the answer
// to another.
std::string HandshakeTap::SourceFor(std::uint16_t localPort) {
    TappedFrame tapped;
    while (NextFrame(fd_, 4, tapped)) {
        // The destination port is the second pair of TCP header bytes, which is why NextFrame is
        // asked for at least 4.
        const std::size_t tcp = tapped.headerLength;
        const auto destination =
            static_cast<std::uint16_t>(tapped.packet[tcp + 2] << 8 | tapped.packet[tcp + 3]);
        if (destination == localPort) return tapped.source;
    }
    return {};
}

}  // namespace zubrel
