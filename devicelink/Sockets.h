// The two kinds of socket the device link uses, as interfaces: the real ones wrap the operating
// system's BSD sockets, the tests' ones script a device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zubrel {

// Called at least every 50 ms while a blocking call waits. The window's hook repaints and
// leaves user input queued.
using WaitHook = std::function<void()>;

// A network interface the probe can be broadcast through.
struct BroadcastInterface {
    std::string name;     // "eth0"
    unsigned index = 0;   // the system's interface number
    std::string address;  // its IPv4 address, dotted
    bool linkUp = true;   // it has a link (a cable plugged, the carrier seen)
};

// Where a datagram came from: the sender's IPv4 address, and the interface whose probe it
// answers (the one it was sent through with SendThrough; after a plain SendTo, the interface it
// arrived on; empty where unknown).
struct DatagramOrigin {
    std::string address;
    std::string interfaceName;
    // The interface it came in through, which on a LAN reached by several ports need not be the
    // one its probe left through; empty where unknown.
    std::string arrivedThrough = {};
    // The link-layer address its frame came from, where the system lets that be read (a
    // packet socket, which needs CAP_NET_RAW); empty where it does not.
    std::string frameSource = {};
};

// What the host's neighbour table holds for an address on one interface.
struct NeighbourEntry {
    std::string mac;  // "02:00:5e:00:00:0b"; empty: none, or not resolved (yet)
    // How long ago the host last learnt or confirmed it; unknown where the system does not say.
    std::optional<std::chrono::milliseconds> age;
};

// UDP socket for the discovery probe. Closed until Open(); Close() may be called at any time.
class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;

    // Starts the operating system's socket layer; a no-op that succeeds where there is none.
    virtual bool StartSocketLayer() { return true; }
    // IPv4 datagram socket bound to any local address on a stack-chosen port, non-blocking.
    // On failure nothing is left open.
    virtual bool Open() = 0;
    virtual bool EnableBroadcast() = 0;
    // The IPv4 interfaces that are up, can broadcast and are not loopback.
    virtual std::vector<BroadcastInterface> BroadcastInterfaces() { return {}; }
    virtual bool SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                        std::uint16_t port) = 0;
    // The same send, out through one interface whatever the routing table says. Each interface
    // has a socket of its own on a port of its own, so an answer is told by the probe it answers
    // even when it comes back in through another port of the same LAN.
    virtual bool SendThrough(const BroadcastInterface& through, const std::uint8_t* data,
                             std::size_t size, const std::string& ipv4, std::uint16_t port) = 0;
    // 1: a datagram is waiting; 0: the timeout passed; -1: the wait failed.
    virtual int WaitReadable(std::chrono::milliseconds timeout) = 0;
    // Takes one waiting datagram and stores at most `limit` bytes of it (a longer one is cut).
    // Returns the number of bytes stored, or -1 when no datagram could be taken.
    virtual int ReceiveFrom(std::uint8_t* buffer, std::size_t limit, DatagramOrigin& origin) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // The interface (its system number) the system's routing table would send a datagram to
    // `ipv4` through; 0 where that is not known.
    virtual unsigned RoutedInterfaceIndex(const std::string& /*ipv4*/) { return 0; }
    // The entry the host's neighbour table holds for `ipv4` on `on`, read without privileges
    // and without sending anything.
    virtual NeighbourEntry Neighbour(const BroadcastInterface& /*on*/,
                                     const std::string& /*ipv4*/) {
        return {};
    }
    // Asks the LAN afresh, through `on` alone, for the link-layer address of `ipv4` and waits
    // for the answer, a few seconds at most; the host's table takes it (on Windows the entry
    // is dropped first; on Linux the answer replaces an entry older than a second). An entry it
    // returns (its age 0) was confirmed just now by the unit at that address. Empty where the
    // system offers no such question, where it cannot be put through `on` alone, or where
    // nobody answered.
    virtual NeighbourEntry ResolveNeighbour(const BroadcastInterface& /*on*/,
                                            const std::string& /*ipv4*/) {
        return {};
    }
};

// TCP socket for the flash session. Every call blocks until done, calling the wait hook, or
// until it has seen no progress for the silence limit.
class StreamSocket {
public:
    virtual ~StreamSocket() = default;

    virtual bool Create() = 0;
    // After Create, before Connect: the connection goes out through `through` alone, whatever
    // the routing table says, and takes nothing that arrives through another interface.
    virtual bool BindToInterface(const BroadcastInterface& through) = 0;
    // Connect, Send and Receive fail once they have waited this long without progress.
    virtual void SetSilenceLimit(std::chrono::milliseconds limit) = 0;
    // True when the last call that failed gave up on the silence limit.
    virtual bool LastFailureWasSilence() const = 0;
    // A dotted IPv4 address, else a host name looked up first; a name that does not resolve
    // fails without a connection attempt.
    virtual bool Connect(const std::string& address, std::uint16_t port) = 0;
    // Sends all bytes; returns size, or -1 on error.
    virtual int Send(const std::uint8_t* data, std::size_t size) = 0;
    // Waits for at least one byte; returns 1..limit, 0 when the peer closed, -1 on error.
    virtual int Receive(std::uint8_t* buffer, std::size_t limit) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // After a Connect through an interface: the link-layer address the connection's frames come
    // from (its SYN-ACK, where the system lets that frame be read), else the neighbour entry
    // the connection went out to; empty where neither can be told.
    virtual std::string PeerLinkAddress() { return {}; }
};

}  // namespace zubrel
