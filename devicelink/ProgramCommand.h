// The Program command's sequence: refusals, discovery and the choice of device, login pause,
// then the flash session. The window runs it whole; the command line calls the same steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/Discovery.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/ProgramOutcome.h"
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
    // The LoginPassword setting as read; empty when the setting could not be used.
    std::optional<std::string> password;
    std::function<void(std::chrono::milliseconds)> pause;  // blocks the thread, serves nothing
};

// What must hold before anything goes on the network: a programmable image and a password the
// protocol can carry. Writes the refusal's text and returns it, or returns nothing.
std::optional<ProgramOutcome> RefuseToProgram(MainWindowOps& window, const image::ImageState& image,
                                              const std::optional<std::string>& password);

// The discovery and what it decides.
struct TargetChoice {
    std::optional<ProgramOutcome> refusal;  // empty: go on to the session with the target
    std::vector<AnsweringDevice> answering;
};

// Probes, then goes on when exactly one device answered, or when among several exactly one
// answered from the target's own address; otherwise writes "No device detected!!" or
// "Multiple devices detected, please specify target IP address!!".
TargetChoice ChooseTarget(DatagramSocket& socket, MainWindowOps& window,
                          const DeviceLinkSettings& settings, const std::string& targetAddress);

// True when one of the answering devices answered from the target's address (read as the
// session's connect reads it).
bool TargetAnswered(const std::vector<AnsweringDevice>& answering,
                    const std::string& targetAddress);

ProgramEnd RunProgramCommand(const ProgramContext& context);

}  // namespace zubrel
