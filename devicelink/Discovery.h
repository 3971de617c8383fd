// Device discovery: one probe through every network interface that can broadcast, then a
// count of the devices that answer it.
#pragma once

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

// A device that answered the probe: its address and the interface its answer came in on.
struct AnsweringDevice {
    std::string address;
    std::string interfaceName;
};

// Broadcasts the probe and counts the devices whose replies carry 30 39 at bytes 2-3, one per
// sender address, listening until the network has been silent for settings.discoverySilence
// (or, under a flood, for settings.discoveryLongest at most). Returns the count; 0 also when
// the socket could not be started or opened (the status line then says which). With a count
// of 1 the status line shows "Waiting for Login...". `answering`, when given, receives the
// devices in the order they first answered. The socket is closed again on return.
int DetectDevices(DatagramSocket& socket, MainWindowOps& window, const DeviceLinkSettings& settings,
                  std::vector<AnsweringDevice>* answering = nullptr);

}  // namespace zubrel
