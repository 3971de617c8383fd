// Where the probe and the session go, and how long the link waits. The tool always uses the
// defaults; tests inject loopback or namespace endpoints and shorter waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zubrel {

struct DeviceLinkSettings {
    std::string broadcastAddress = "255.255.255.255";
    std::uint16_t discoveryPort = 36;
    std::uint16_t sessionPort = 80;
    std::chrono::milliseconds discoverySilence{1000};
    // Answers that never fall silent (a flood) end the discovery after this long.
    std::chrono::milliseconds discoveryLongest{5000};
    std::chrono::milliseconds loginPause{2000};
    // A connect, send or receive of the session that sees no progress for this long ends the
    // run. Generous: a device may erase its flash before it answers the login or a block.
    std::chrono::milliseconds sessionSilenceLimit{60000};
    // Empty: the probe goes out through every network interface that can broadcast;
    // otherwise only through the one with this name.
    std::string probeInterface;
    // A station's ports: when not empty, the probe goes out through these alone.
    std::vector<std::string> probeInterfaces;
};

}  // namespace zubrel
