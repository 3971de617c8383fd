// The Program command's sequence: refusals, discovery and the choice of devices, login pause,
// then the flash sessions. The window and the command line run the same sequence; each brings
// its own rule for which devices to program and its own way of running the sessions.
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

// The login pause. Returns false when it was cut short: then no session starts.
using LoginPause = std::function<bool(std::chrono::milliseconds)>;

// The window's pause: blocks the thread and serves nothing.
bool SleepThroughPause(std::chrono::milliseconds pause);

// What one discovery found.
struct Discovered {
    int count = 0;  // devices, as DetectDevices counts them
    std::vector<AnsweringDevice> answering;
};

// The units to program after a discovery, or why none. Each session goes to its unit's
// address, through its unit's sessionThrough.
struct Selection {
    std::optional<ProgramOutcome> refusal;  // nothing is programmed; the status shows its text
    std::vector<AnsweringDevice> units;     // one session each
};

struct ProgramSequence {
    MainWindowOps& window;  // the checks' and the discovery's texts
    const image::ImageState& image;
    const std::optional<std::string>& password;  // the LoginPassword setting as read
    DatagramSocket& discoverySocket;
    const DeviceLinkSettings& settings;
    std::function<Selection(const Discovered&)> choose;
    LoginPause pause;
    // Runs the sessions, one per chosen unit, with the checked password.
    std::function<void(const std::vector<AnsweringDevice>& units, const std::string& password)>
        program;
};

enum class SequenceStop { Refused, PauseCutShort, Programmed };

struct SequenceEnd {
    SequenceStop stop = SequenceStop::Programmed;
    std::optional<ProgramOutcome> refusal;  // with Refused
    Discovered discovered;
};

// Checks what must hold before anything goes on the network (a programmable image, a password
// the protocol can carry), probes, lets `choose` decide, pauses, and runs the sessions.
SequenceEnd RunProgramSequence(const ProgramSequence& sequence);

// The window's rule: one unit answered, or among several exactly one answered from the
// target's address, behind whichever port (`target` is that address as read once; empty when
// it did not resolve). The session goes to the target: to the address it resolved to, else to
// the text as typed; through the port its unit answered through when that unit is at the
// target's address.
Selection SelectForWindow(const Discovered& found, const std::optional<std::string>& target,
                          const std::string& targetText);

struct ProgramContext {
    MainWindowOps& window;
    const image::ImageState& image;
    DatagramSocket& discoverySocket;
    StreamSocket& sessionSocket;
    const DeviceLinkSettings& settings;
    std::string targetAddress;
    // The LoginPassword setting as read; empty when the setting could not be used.
    std::optional<std::string> password;
    LoginPause pause;  // empty: SleepThroughPause
};

// The window's Program command: the sequence with the window's rule and one session on the
// session socket. The target is resolved once; the match and the connect use that address.
ProgramEnd RunProgramCommand(const ProgramContext& context);

}  // namespace zubrel
