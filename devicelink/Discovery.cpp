// Device discovery over the datagram socket. The probe and every reply share one 20-byte
// buffer; a reply is judged by its bytes 2-3 alone, never by its sender.
#include "devicelink/Discovery.h"

#include <array>
#include <cstring>

#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

bool HostIsLittleEndian() {
    const std::uint16_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The value that, stored in host order, lies in memory in network byte order.
std::uint16_t NetworkOrder16(std::uint16_t value) {
    return HostIsLittleEndian() ? SwapBytes16(value) : value;
}

void Store16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }

std::uint16_t Load16(const std::uint8_t* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Bytes 2-3 must have arrived in this datagram to be looked at.
constexpr int kShortestCountedReply = 4;

}  // namespace

int DetectDevices(DatagramSocket& socket, MainWindowOps& window,
                  const DeviceLinkSettings& settings) {
    if (!socket.StartSocketLayer()) {
        window.SetFieldText(IDC_STATUS, status::kSocketInitError);
        return 0;
    }
    if (!socket.Open()) {
        window.SetFieldText(IDC_STATUS, status::kSocketCreateError);
        return 0;
    }
    socket.EnableBroadcast();  // without it the probe fails to go out and nobody answers

    std::array<std::uint8_t, kProbeSize> buffer{};
    Store16(&buffer[0], NetworkOrder16(kProbeField0));
    Store16(&buffer[2], NetworkOrder16(kProbeField1));
    socket.SendTo(buffer.data(), buffer.size(), settings.broadcastAddress, settings.discoveryPort);

    int count = 0;
    while (socket.WaitReadable(settings.discoverySilence) > 0) {
        const int received = socket.ReceiveFrom(buffer.data(), buffer.size());
        if (received >= kShortestCountedReply &&
            Load16(&buffer[2]) == NetworkOrder16(kProbeField1)) {
            ++count;
        }
    }
    socket.Close();

    if (count == 1) window.SetFieldText(IDC_STATUS, status::kWaitingForLogin);
    return count;
}

}  // namespace zubrel
