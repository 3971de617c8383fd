// Where the probe and the session go, and how long the link waits. The tool always uses the
// defaults; tests inject loopback or namespace endpoints and shorter waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zubrel {

struct DeviceLinkSettings {
    std::string broadcastAddress = "255.255.255.255";
    std::uint16_t discoveryPort = 36;
    std::uint16_t sessionPort = 80;
    std::chrono::milliseconds discoverySilence{1000};
    std::chrono::milliseconds loginPause{2000};
};

}  // namespace zubrel
