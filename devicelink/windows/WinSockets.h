// The real sockets on Windows: Windows Sockets behind the device link's interfaces, with the
// same behaviour as the BSD ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/Sockets.h"

namespace zubrel {

// Starts Windows Sockets once for the whole process; later calls return the first answer.
bool StartWindowsSockets();

class WinNetworkCalls;
WinNetworkCalls& SystemNetworkCalls();

class WinDatagramSocket final : public DatagramSocket {
public:
    // The calls that decide a port go to `calls`: the system's, or a test's.
    explicit WinDatagramSocket(WinNetworkCalls& calls = SystemNetworkCalls());
    ~WinDatagramSocket() override;
    WinDatagramSocket(const WinDatagramSocket&) = delete;
    WinDatagramSocket& operator=(const WinDatagramSocket&) = delete;

    bool StartSocketLayer() override { return StartWindowsSockets(); }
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
    bool IsOpen() const override;
    NeighbourEntry Neighbour(const BroadcastInterface& on, const std::string& ipv4) override;
    NeighbourEntry ResolveNeighbour(const BroadcastInterface& on, const std::string& ipv4) override;
    unsigned RoutedInterfaceIndex(const std::string& ipv4) override;

private:
    // A socket of its own for each interface the probe went out through (by name and index,
    // never by address: two ports may hold one), besides the one bound to any address. Each is
    // bound to its interface's address and names the interface in every datagram it sends; the
    // answers to its probe come back to it.
    struct Bound;
    Bound* SocketThrough(const BroadcastInterface& through);
    std::string NameOfInterface(unsigned index) const;

    WinNetworkCalls& calls_;
    std::vector<std::unique_ptr<Bound>> sockets_;  // [0]: bound to any address
    bool broadcast_ = false;
    std::size_t nextToRead_ = 0;
};

class WinStreamSocket final : public StreamSocket {
public:
    explicit WinStreamSocket(WinNetworkCalls& calls = SystemNetworkCalls()) : calls_(calls) {}
    ~WinStreamSocket() override;
    WinStreamSocket(const WinStreamSocket&) = delete;
    WinStreamSocket& operator=(const WinStreamSocket&) = delete;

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
    bool IsOpen() const override { return socket_ != kNoSocket; }
    std::string PeerLinkAddress() override;

private:
    enum class Wait { Ready, Failed, Silent };
    enum class Direction { Read, Write, Connect };
    bool RoutedThrough(const BroadcastInterface& through, const struct sockaddr_in& peer);
    Wait WaitFor(Direction direction, std::chrono::steady_clock::time_point giveUpAt);
    std::chrono::steady_clock::time_point GiveUpAt() const;
    int Fail(Wait why);

    // A SOCKET is an unsigned pointer-sized handle; ~0 is INVALID_SOCKET.
    static constexpr std::uintptr_t kNoSocket = ~static_cast<std::uintptr_t>(0);
    WinNetworkCalls& calls_;
    std::uintptr_t socket_ = kNoSocket;
    WaitHook waitHook_;
    std::chrono::milliseconds silenceLimit_{std::chrono::hours(24 * 365)};
    bool silenced_ = false;
    std::optional<BroadcastInterface> through_;  // the interface the socket is bound to
    std::string peer_;                           // the address it connected to
};

}  // namespace zubrel
