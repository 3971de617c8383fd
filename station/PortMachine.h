// One port of a flashing station as a state machine: what a probe saw through the port goes in,
// the port's state comes out, and with it the unit to flash now, if any. No sockets, no clock,
// no threads: the engine feeds it and the views draw what it holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/Discovery.h"
#include "devicelink/ProgramOutcome.h"
#include "station/PriorSession.h"

namespace zubrel::station {

enum class PortPhase {
    Waiting,         // nothing answers: plug a unit
    Flashing,        // a session is running
    Passed,          // this port flashed the unit, and it has not left: remove it
    Failed,          // the unit was not flashed; flashed again on request (Retry)
    Refused,         // nothing is sent through this port while the reason holds
    Gone,            // the port's interface is not there (an adapter pulled): back when it is
    Identifying,     // a unit answers and its link-layer address is being confirmed
    PassedEarlier,   // a unit that took this image elsewhere or before: flashed on request
    Checking,        // the session has ended and the line's own step (after-unit) runs
    AwaitingSerial,  // a unit to flash waits for its serial number to be scanned; nothing sent
};

const char* PhaseName(PortPhase phase);  // "waiting", "flashing", ...

// What one probe cycle saw through one port: the units that answered its probe.
struct Sighting {
    std::vector<AnsweringDevice> units;
    // Another station port saw this port's units too, or their answers came in through it:
    // the ports share a network.
    bool sharedNetwork = false;
};

class PortMachine {
public:
    explicit PortMachine(std::string port) : port_(std::move(port)) {}

    // Each unit's last session with this image, in this run or the record, by link-layer
    // address.
    using Earlier = std::map<std::string, PriorSession>;

    // The next probe cycle's finding. Returns the unit to flash now, through this port; none
    // while flashing, or when `mayStart` is false (the station is stopping or has flashed its
    // units).
    std::optional<AnsweringDevice> Saw(const Sighting& sighting, const Earlier& earlier,
                                       bool mayStart);
    // The session of the unit being flashed has ended (and its check, where one runs).
    void Ended(ProgramOutcome outcome, const std::string& text);
    void Ended(bool passed, const std::string& text);
    // The session has ended and the line's own step runs for the unit.
    void Checking();
    // The unit just taken to flash waits for its serial number instead; it is taken again at
    // the next probe that finds it, as a retried unit is.
    void AwaitSerial();
    // The session never reached the unit the probe found (it left, or another unit answered
    // the connection): nothing was sent and nothing is held against it; the port probes again.
    void Left(const std::string& why);
    // The operator asks for the failed or earlier-passed unit to be flashed at the next probe.
    bool Retry();
    // This probe cycle found the port's interface gone, or there without a link; neither
    // changes a running session's port, nor takes a failure out of view.
    void Gone(const std::string& why);
    void NoLink();
    // The interface is there again.
    void Back();
    // What a unit that may not start now waits for, shown while it waits; empty: nothing.
    void SetWaitingText(std::string text) { waitingText_ = std::move(text); }

    // A probe through this port may go out: never while its session runs, nor while the port
    // is gone.
    bool Probing() const {
        return phase_ != PortPhase::Flashing && phase_ != PortPhase::Checking &&
               phase_ != PortPhase::Gone;
    }
    const std::string& Port() const { return port_; }
    PortPhase Phase() const { return phase_; }
    const std::string& Mac() const { return unit_.mac; }
    const AnsweringDevice& Unit() const { return unit_; }
    // The device's text of a failure, or why the port refuses.
    const std::string& Text() const { return text_; }

private:
    std::optional<AnsweringDevice> Consider(const Sighting& sighting, const Earlier& earlier,
                                            bool mayStart);
    void Clear(PortPhase phase, const std::string& text = {});
    void Hold(PortPhase phase, const AnsweringDevice& unit, const std::string& text);

    std::string port_;
    PortPhase phase_ = PortPhase::Waiting;
    AnsweringDevice unit_;  // the unit flashing, passed or failed here
    std::string text_;
    int silentProbes_ = 0;
    std::string waitingText_;
    // The unit this port flashed, until another unit comes in: back after a reboot (or a link
    // drop), it is still this port's passed unit.
    std::string flashedHere_;
    // The unit the operator asked to flash again, whatever it did before.
    std::string retried_;
};

}  // namespace zubrel::station
