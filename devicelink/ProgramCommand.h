// The Program command's sequence: refusals, discovery, login pause, flash session, block loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"

namespace zubrel {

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
