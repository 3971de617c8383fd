// The Program command's sequence: refusals, discovery, login pause, flash session, block loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"

namespace zubrel {

// Where the probe and the session go. The tool always uses the defaults; tests inject others.
struct DeviceLinkSettings {
    std::string broadcastAddress = "255.255.255.255";
    std::uint16_t discoveryPort = 36;
    std::uint16_t sessionPort = 80;
    std::chrono::milliseconds discoverySilence{1000};
    std::chrono::milliseconds loginPause{2000};
};

struct ProgramContext {
    MainWindowOps& window;
    const image::ImageState& image;
    DatagramSocket& discoverySocket;
    StreamSocket& sessionSocket;
    const DeviceLinkSettings& settings;
    std::string targetAddress;
    std::string password;  // the LoginPassword setting as read; validated before use
    std::function<void(std::chrono::milliseconds)> pause;  // blocks the thread, serves nothing
};

void RunProgramCommand(const ProgramContext& context);

}  // namespace zubrel
