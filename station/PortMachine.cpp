// The port's rules: one unit per port, known by its link-layer address; a unit is flashed once.
// Green PASSED means "this port flashed this unit, and it has not left": a unit this port
// flashed stays passed through its own reboot. Any other unit that took this image (on another
// port, on this port before another unit came in between, or in the record) is "passed
// earlier", and flashed again only when the operator asks (Retry). A unit that failed, here or
// earlier, is flashed again only on Retry too: a failing unit often reboots, and nothing on the
// network tells that from a reseat, so its failure stays in view until Retry or another unit.
#include "station/PortMachine.h"

namespace zubrel::station {

namespace {

// A unit that stops answering for this many probes in a row has been unplugged.
constexpr int kProbesToLeave = 2;

// "2027-01-04 22:31 UTC" of "2027-01-04T22:31:07.120Z"; "an earlier run" where not known.
std::string WhenText(const std::string& utc) {
    if (utc.size() < 16) return "an unknown time";
    return utc.substr(0, 10) + " " + utc.substr(11, 5) + " UTC";
}

std::string EarlierText(const PriorSession& session) {
    std::string where = session.port.empty() ? std::string() : " on " + session.port;
    if (session.outcome == "succeeded") {
        return "passed earlier at " + WhenText(session.ended) + where +
               ": remove the unit, or Retry to flash it again";
    }
    return "failed earlier at " + WhenText(session.ended) + where + ": " + session.text;
}

}  // namespace

const char* PhaseName(PortPhase phase) {
    switch (phase) {
        case PortPhase::Waiting:
            return "waiting";
        case PortPhase::Flashing:
            return "flashing";
        case PortPhase::Passed:
            return "passed";
        case PortPhase::Failed:
            return "failed";
        case PortPhase::Refused:
            return "refused";
        case PortPhase::Gone:
            return "gone";
        case PortPhase::Identifying:
            return "identifying";
        case PortPhase::PassedEarlier:
            return "passed-earlier";
        case PortPhase::Checking:
            return "checking";
        case PortPhase::AwaitingSerial:
            return "awaiting-serial";
    }
    return "waiting";
}

void PortMachine::Clear(PortPhase phase, const std::string& text) {
    phase_ = phase;
    unit_ = {};
    text_ = text;
    silentProbes_ = 0;
}

void PortMachine::Hold(PortPhase phase, const AnsweringDevice& unit, const std::string& text) {
    phase_ = phase;
    unit_ = unit;
    text_ = text;
    silentProbes_ = 0;
}

std::optional<AnsweringDevice> PortMachine::Saw(const Sighting& sighting, const Earlier& earlier,
                                                bool mayStart) {
    if (!Probing()) return std::nullopt;
    const bool sameUnit = sighting.units.size() == 1 && !sighting.sharedNetwork &&
                          sighting.units.front().devices == 1 &&
                          sighting.units.front().mac == unit_.mac;
    if (phase_ == PortPhase::Failed) {
        // Only a unit known to be another one takes the port from a failed unit.
        const bool another = sighting.sharedNetwork || sighting.units.size() > 1 ||
                             (sighting.units.size() == 1 && !sighting.units.front().mac.empty() &&
                              sighting.units.front().mac != unit_.mac);
        if (!another) return std::nullopt;
    }
    if (phase_ == PortPhase::Passed || phase_ == PortPhase::PassedEarlier) {
        // Done with, until it leaves: the same unit answering again changes nothing, also after
        // it rebooted with its new firmware.
        if (sameUnit) {
            silentProbes_ = 0;
            return std::nullopt;
        }
        if (sighting.units.empty() && ++silentProbes_ < kProbesToLeave) return std::nullopt;
    }
    return Consider(sighting, earlier, mayStart);
}

std::optional<AnsweringDevice> PortMachine::Consider(const Sighting& sighting,
                                                     const Earlier& earlier, bool mayStart) {
    silentProbes_ = 0;
    if (sighting.units.empty()) {
        Clear(PortPhase::Waiting);
        return std::nullopt;
    }
    if (sighting.sharedNetwork) {
        Clear(PortPhase::Refused,
              "this port shares a network with another station port: one unit seen through both");
        return std::nullopt;
    }
    int devices = 0;
    for (const AnsweringDevice& unit : sighting.units) devices += unit.devices;
    if (devices > 1) {
        Clear(PortPhase::Refused,
              std::to_string(devices) + " units answer through this port: one unit per port");
        return std::nullopt;
    }
    const AnsweringDevice& unit = sighting.units.front();
    if (unit.mac.empty()) {
        // A unit that never asks for the host is confirmed over a few probes; one that leaves
        // meanwhile leaves the port waiting.
        Clear(PortPhase::Identifying, "identifying: confirming the unit's link-layer address");
        return std::nullopt;
    }
    if (!flashedHere_.empty() && unit.mac != flashedHere_) flashedHere_.clear();
    if (!retried_.empty() && unit.mac != retried_) retried_.clear();
    if (unit.mac == retried_) {
        if (!mayStart) {
            Clear(PortPhase::Waiting, waitingText_);
            return std::nullopt;
        }
        retried_.clear();
        Hold(PortPhase::Flashing, unit, {});
        return unit_;
    }
    if (unit.mac == flashedHere_) {
        Hold(PortPhase::Passed, unit, "remove the unit");
        return std::nullopt;
    }
    const auto before = earlier.find(unit.mac);
    if (before != earlier.end()) {
        const bool passed = before->second.outcome == "succeeded";
        Hold(passed ? PortPhase::PassedEarlier : PortPhase::Failed, unit,
             EarlierText(before->second));
        return std::nullopt;
    }
    if (!mayStart) {
        Clear(PortPhase::Waiting, waitingText_);
        return std::nullopt;
    }
    Hold(PortPhase::Flashing, unit, {});
    return unit_;
}

void PortMachine::Ended(ProgramOutcome outcome, const std::string& text) {
    Ended(outcome == ProgramOutcome::Succeeded, text);
}

void PortMachine::Checking() {
    if (phase_ == PortPhase::Flashing) phase_ = PortPhase::Checking;
}

void PortMachine::AwaitSerial() {
    if (phase_ != PortPhase::Flashing) return;
    phase_ = PortPhase::AwaitingSerial;
    text_ = "scan the serial";
    retried_ = unit_.mac;
}

void PortMachine::Ended(bool passed, const std::string& text) {
    if (phase_ != PortPhase::Flashing && phase_ != PortPhase::Checking) return;
    phase_ = passed ? PortPhase::Passed : PortPhase::Failed;
    text_ = passed ? "remove the unit" : text;
    if (passed) flashedHere_ = unit_.mac;
    silentProbes_ = 0;
}

void PortMachine::Left(const std::string& why) {
    if (phase_ == PortPhase::Flashing) Clear(PortPhase::Waiting, why);
}

bool PortMachine::Retry() {
    if (phase_ != PortPhase::Failed && phase_ != PortPhase::PassedEarlier) return false;
    retried_ = unit_.mac;
    Clear(PortPhase::Waiting);
    return true;
}

void PortMachine::Gone(const std::string& why) {
    if (phase_ == PortPhase::Flashing || phase_ == PortPhase::Checking) return;
    Clear(PortPhase::Gone, why);
}

void PortMachine::NoLink() {
    if (phase_ == PortPhase::Flashing || phase_ == PortPhase::Checking ||
        phase_ == PortPhase::Failed) {
        return;
    }
    Clear(PortPhase::Waiting, "no link: plug the unit's cable");
}

void PortMachine::Back() {
    if (phase_ == PortPhase::Gone) Clear(PortPhase::Waiting);
}

}  // namespace zubrel::station
