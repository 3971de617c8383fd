// Device discovery: one broadcast probe, then a count of the devices that answer it.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Broadcasts the probe and counts the replies whose bytes 2-3 are 30 39, listening until the
// network has been silent for settings.discoverySilence. Returns the count; 0 also when the
// socket could not be started or opened (the status line then says which). With a count of 1
// the status line shows "Waiting for Login...". The socket is closed again on return.
int DetectDevices(DatagramSocket& socket, MainWindowOps& window,
                  const DeviceLinkSettings& settings);

}  // namespace zubrel
