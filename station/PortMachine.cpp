// The port's rules: one unit per port, known by its link-layer address; a unit is flashed once,
// and one that passed is left alone while it stays plugged. A unit that failed is flashed again
// only when the operator asks (Retry): a failing unit often reboots, and nothing on the network
// tells that from a reseat (both go silent and come back with the same link-layer address, and
// both can drop the link), so its failure stays in view until Retry or another unit.
#include "station/PortMachine.h"

namespace zubrel::station {

namespace {

// A unit that stops answering for this many probes in a row has been unplugged.
constexpr int kProbesToLeave = 2;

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
    }
    return "waiting";
}

void PortMachine::Clear(PortPhase phase, const std::string& text) {
    phase_ = phase;
    unit_ = {};
    text_ = text;
    silentProbes_ = 0;
}

std::optional<AnsweringDevice> PortMachine::Saw(const Sighting& sighting,
                                                const std::set<std::string>& passed,
                                                bool mayStart) {
    if (phase_ == PortPhase::Flashing || phase_ == PortPhase::Gone) return std::nullopt;
    if (phase_ == PortPhase::Failed) {
        // Only a unit known to be another one takes the port from a failed unit.
        const bool another = sighting.sharedNetwork || sighting.units.size() > 1 ||
                             (sighting.units.size() == 1 && !sighting.units.front().mac.empty() &&
                              sighting.units.front().mac != unit_.mac);
        if (!another) return std::nullopt;
    }
    if (phase_ == PortPhase::Passed) {
        // Done with, until it leaves: the same unit answering again changes nothing, also after
        // it rebooted with its new firmware.
        const bool stays = sighting.units.size() == 1 && !sighting.sharedNetwork &&
                           sighting.units.front().mac == unit_.mac;
        if (stays) {
            silentProbes_ = 0;
            return std::nullopt;
        }
        if (sighting.units.empty()) {
            if (++silentProbes_ < kProbesToLeave) return std::nullopt;
            Clear(PortPhase::Waiting);
            return std::nullopt;
        }
    }
    return Consider(sighting, passed, mayStart);
}

std::optional<AnsweringDevice> PortMachine::Consider(const Sighting& sighting,
                                                     const std::set<std::string>& passed,
                                                     bool mayStart) {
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
        Clear(PortPhase::Refused,
              "the unit's link-layer address cannot be read, so a flashed unit could not be told "
              "from a new one");
        return std::nullopt;
    }
    if (passed.count(unit.mac) != 0) {
        phase_ = PortPhase::Passed;
        unit_ = unit;
        text_ = "passed before: remove the unit";
        return std::nullopt;
    }
    if (!mayStart) {
        Clear(PortPhase::Waiting, waitingText_);
        return std::nullopt;
    }
    phase_ = PortPhase::Flashing;
    unit_ = unit;
    text_.clear();
    return unit_;
}

void PortMachine::Ended(ProgramOutcome outcome, const std::string& text) {
    if (phase_ != PortPhase::Flashing) return;
    phase_ = outcome == ProgramOutcome::Succeeded ? PortPhase::Passed : PortPhase::Failed;
    text_ = outcome == ProgramOutcome::Succeeded ? "remove the unit" : text;
    silentProbes_ = 0;
}

bool PortMachine::Retry() {
    if (phase_ != PortPhase::Failed) return false;
    Clear(PortPhase::Waiting);
    return true;
}

void PortMachine::Gone(const std::string& why) {
    if (phase_ == PortPhase::Flashing) return;
    Clear(PortPhase::Gone, why);
}

void PortMachine::NoLink() {
    if (phase_ == PortPhase::Flashing || phase_ == PortPhase::Failed) return;
    Clear(PortPhase::Waiting, "no link: plug the unit's cable");
}

void PortMachine::Back() {
    if (phase_ == PortPhase::Gone) Clear(PortPhase::Waiting);
}

}  // namespace zubrel::station
