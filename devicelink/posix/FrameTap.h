// The link-layer source of the datagrams that reach one local UDP port, read from their own
// frames. A unit's link-layer address is proven only by a frame it sent
// after the probe; the neighbour table also moves on the host's own traffic. Needs a packet
// socket, so CAP_NET_RAW: without it there is no tap and callers fall back to the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zubrel {

class FrameTap {
public:
    // A tap on the UDP datagrams to `localPort`, through whichever interface they come in;
    // nothing where the system does not allow it.
    static std::unique_ptr<FrameTap> Open(std::uint16_t localPort);
    ~FrameTap();
    FrameTap(const FrameTap&) = delete;
    FrameTap& operator=(const FrameTap&) = delete;

    // The link-layer source of the datagram from `ipv4`:`port` just taken from the UDP socket,
    // or empty where its frame was not seen. Frames come in the order of the socket's
    // datagrams; those of datagrams the socket never had (a bad checksum) are passed over.
    std::string SourceOf(const std::string& ipv4, std::uint16_t port);

private:
    struct Frame {
        std::string source;        // "02:00:5e:00:00:0b"
        std::uint32_t sender = 0;  // IPv4, network order
        std::uint16_t senderPort = 0;
    };
    explicit FrameTap(int fd) : fd_(fd) {}
    void TakeWaiting();

    int fd_;
    std::deque<Frame> frames_;
};

// The link-layer source of the SYN-ACK that answers this host's connection to `ipv4`:`port`
// through interface `index`: the unit the connection reached, whatever the neighbour table
// held. Opened before the connect, read once it is made.
class HandshakeTap {
public:
    // Nothing where the system does not allow a packet socket (no CAP_NET_RAW).
    static std::unique_ptr<HandshakeTap> Open(unsigned index, const std::string& ipv4,
                                              std::uint16_t port);
    ~HandshakeTap();
    HandshakeTap(const HandshakeTap&) = delete;
    HandshakeTap& operator=(const HandshakeTap&) = delete;

    // The source of the SYN-ACK to `localPort`; empty where none was seen.
    std::string SourceFor(std::uint16_t localPort);

private:
    explicit HandshakeTap(int fd) : fd_(fd) {}
    int fd_;
};

// "02:00:5e:00:00:0b" for the link-layer address in `bytes`.
std::string LinkAddressText(const std::uint8_t* bytes, std::size_t size);

// Asks the LAN behind interface `index`, from `ownAddress`, who has `ipv4` (an ARP request, as
// the kernel would send), and returns the link-layer source of the first answer within `wait`;
// empty without an answer or without CAP_NET_RAW. The host's neighbour table takes the same
// answer, so the session that follows reaches the unit that gave it.
std::string AskWhoHas(unsigned index, const std::string& ownAddress, const std::string& ipv4,
                      std::chrono::milliseconds wait);

}  // namespace zubrel
