// The real sockets: the operating system's BSD sockets behind the device link's interfaces.
#pragma once

#include <memory>

#include "devicelink/Sockets.h"
#include "devicelink/posix/FrameTap.h"

namespace zubrel {

class BsdDatagramSocket final : public DatagramSocket {
public:
    BsdDatagramSocket() = default;
    ~BsdDatagramSocket() override;
    BsdDatagramSocket(const BsdDatagramSocket&) = delete;
    BsdDatagramSocket& operator=(const BsdDatagramSocket&) = delete;

    bool Open() override;
    bool EnableBroadcast() override;
    std::vector<BroadcastInterface> BroadcastInterfaces() override;
    bool SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                std::uint16_t port) override;
    bool SendThrough(const BroadcastInterface& through, const std::uint8_t* data, std::size_t size,
                     const std::string& ipv4, std::uint16_t port) override;
    int WaitReadable(std::chrono::milliseconds timeout) override;
    int ReceiveFrom(std::uint8_t* buffer, std::size_t limit, DatagramOrigin& origin) override;
    void Close() override;
    bool IsOpen() const override { return fd_ >= 0; }
    NeighbourEntry Neighbour(const BroadcastInterface& on, const std::string& ipv4) override;
    NeighbourEntry ResolveNeighbour(const BroadcastInterface& on, const std::string& ipv4) override;

private:
    // A socket of its own for each interface the probe goes out through, on a port of its own:
    // an answer comes back to the port its probe left from, whichever interface it comes in
    // through, and so tells which probe it answers. Not bound to the device: a socket that is
    // loses the answer that comes in through another port of the same LAN.
    struct PerInterface {
        int fd = -1;
        std::string interfaceName;
        std::unique_ptr<FrameTap> frames;  // where the system allows one
    };
    int SocketThrough(const BroadcastInterface& through);
    bool Send(int fd, const std::uint8_t* data, std::size_t size, const std::string& ipv4,
              std::uint16_t port, const BroadcastInterface* through);

    int fd_ = -1;  // the plain send's, bound to any address
    std::vector<PerInterface> perInterface_;
    bool broadcast_ = false;
    std::size_t nextToRead_ = 0;
};

// The host's neighbour entry for `ipv4` on interface `index`, read over rtnetlink without
// privileges and without sending anything.
NeighbourEntry NeighbourOf(unsigned index, const std::string& ipv4);

class BsdStreamSocket final : public StreamSocket {
public:
    BsdStreamSocket() = default;
    ~BsdStreamSocket() override;
    BsdStreamSocket(const BsdStreamSocket&) = delete;
    BsdStreamSocket& operator=(const BsdStreamSocket&) = delete;

    // Called as soon as Connect, Send or Receive has to wait, then at least every 50 ms until
    // it is done.
    void SetWaitHook(WaitHook hook) { waitHook_ = std::move(hook); }

    bool Create() override;
    bool BindToInterface(const BroadcastInterface& through) override;
    void SetSilenceLimit(std::chrono::milliseconds limit) override { silenceLimit_ = limit; }
    bool LastFailureWasSilence() const override { return silenced_; }
    bool Connect(const std::string& address, std::uint16_t port) override;
    int Send(const std::uint8_t* data, std::size_t size) override;
    int Receive(std::uint8_t* buffer, std::size_t limit) override;
    void Close() override;
    bool IsOpen() const override { return fd_ >= 0; }
    std::string PeerLinkAddress() override;

private:
    enum class Wait { Ready, Failed, Silent };
    Wait WaitFor(short events, std::chrono::steady_clock::time_point giveUpAt);
    std::chrono::steady_clock::time_point GiveUpAt() const;
    int Fail(Wait why);

    int fd_ = -1;
    BroadcastInterface through_;  // bound to, if anything
    std::string peer_;            // connected to
    std::string handshakeSource_;  // of the connection's SYN-ACK, where it was seen
    WaitHook waitHook_;
    std::chrono::milliseconds silenceLimit_{std::chrono::hours(24 * 365)};
    bool silenced_ = false;
};

}  // namespace zubrel
