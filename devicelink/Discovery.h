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

// A unit that answered the probe, or, where several answered one interface's probe from one
// address, those units together (new units all leave the factory at one address). Each
// interface carries a probe of its own, so one device answers once through every interface
// that reaches it: answers from one address to the probes of several interfaces are one unit
// when the host's neighbour table holds the same link-layer address for it on each, and as
// many units as it holds different ones.
struct AnsweringDevice {
    std::string address;
    std::string interfaceName;  // the first interface whose probe it answered; empty: unknown
    std::vector<std::string> alsoThrough;  // further interfaces whose probes it answered
    std::string mac;  // its link-layer address, where known (never for several units)
    int devices = 1;  // units behind this entry: more than one is an address clash on a LAN
    // Answers from this address reached several interfaces and the neighbour table could not
    // say whether they came from one unit: nothing here may be programmed.
    bool ambiguous = false;
    // Ports that answers to its ports' probes came in through instead: they share a network
    // with its ports.
    std::vector<std::string> answersCameInThrough;
    // The interface the session goes out through to reach this unit and no other: the one it
    // answered through, or of several the one that measured best (it is then interfaceName).
    // Empty only where the probe went out without naming interfaces (an injected address).
    BroadcastInterface sessionThrough;
};

// Broadcasts the probe and counts the units whose replies carry 30 39 at bytes 2-3 (see
// AnsweringDevice). Listens until the network has been silent for settings.discoverySilence,
// or, under a flood, for settings.discoveryLongest at most: nothing can tell sooner that no
// further unit will answer. Returns the count of units; 0 also when the socket could not be
// started or opened (the status line then says which). With a count of 1 the status line
// shows "Waiting for Login...". `answering`, when given, receives the units in the order they
// first answered. The socket is closed again on return.
int DetectDevices(DatagramSocket& socket, MainWindowOps& window, const DeviceLinkSettings& settings,
                  std::vector<AnsweringDevice>* answering = nullptr);

// The number of units that answered from `address`, behind every port together (0 when none).
int DevicesAnsweringFrom(const std::vector<AnsweringDevice>& answering, const std::string& address);

// The interfaces an entry's answers came through, first and further, joined with ", ".
std::string InterfacesOf(const AnsweringDevice& device);

}  // namespace zubrel
