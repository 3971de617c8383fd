// Device discovery: one probe through every network interface that can broadcast, then a
// count of the devices that answer it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"

namespace zubrel {

// Both 16-bit fields of the probe, by position only.
constexpr std::uint16_t kProbeField0 = 0x4321;
constexpr std::uint16_t kProbeField1 = 0x3039;
constexpr std::size_t kProbeSize = 20;

// Exchanges the two bytes of a 16-bit value.
constexpr std::uint16_t SwapBytes16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

// An address that answered the probe: the interface its first answer came in on, and how many
// devices answered from it. Each interface carries one probe, so one device answers once
// through every interface that reaches it; more answers through one interface are more units
// at the same address (new units all leave the factory at one address).
struct AnsweringDevice {
    std::string address;
    std::string interfaceName;
    int devices = 1;
};

// Ends the listening early once every one of these addresses has answered and `settle` has
// passed without a further answer from any of them: a caller that knows its targets need not
// wait out the second of silence.
struct AwaitedAddresses {
    std::vector<std::string> addresses;
    std::chrono::milliseconds settle{200};
};

// Broadcasts the probe and counts the devices whose replies carry 30 39 at bytes 2-3: per
// sender address, the most answers that came from it through any one interface; the count is
// their sum. Listens until the network has been silent for settings.discoverySilence (or,
// under a flood, for settings.discoveryLongest at most, or as `awaited` allows). Returns the
// count; 0 also when the socket could not be started or opened (the status line then says
// which). With a count of 1 the status line shows "Waiting for Login...". `answering`, when
// given, receives the addresses in the order they first answered. The socket is closed again
// on return.
int DetectDevices(DatagramSocket& socket, MainWindowOps& window, const DeviceLinkSettings& settings,
                  std::vector<AnsweringDevice>* answering = nullptr,
                  const AwaitedAddresses* awaited = nullptr);

// The number of devices that answered from `address` (0 when none did).
int DevicesAnsweringFrom(const std::vector<AnsweringDevice>& answering, const std::string& address);

}  // namespace zubrel
