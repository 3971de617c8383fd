// The port's rules: one unit per port, known by its link-layer address; a unit is flashed once,
// and one that passed or failed is left alone while it stays plugged.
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

void PortMachine::Refuse(const std::string& why) {
    phase_ = PortPhase::Refused;
    unit_ = {};
    text_ = why;
    silentProbes_ = 0;
}

std::optional<AnsweringDevice> PortMachine::Saw(const Sighting& sighting,
                                                const std::set<std::string>& passed,
                                                bool mayStart) {
    if (phase_ == PortPhase::Flashing) return std::nullopt;
    if (phase_ == PortPhase::Passed || phase_ == PortPhase::Failed) {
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
            phase_ = PortPhase::Waiting;
            unit_ = {};
            text_.clear();
            silentProbes_ = 0;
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
        phase_ = PortPhase::Waiting;
        unit_ = {};
        text_.clear();
        return std::nullopt;
    }
    if (sighting.sharedNetwork) {
        Refuse("this port shares a network with another station port: one unit seen through both");
        return std::nullopt;
    }
    int devices = 0;
    for (const AnsweringDevice& unit : sighting.units) devices += unit.devices;
    if (devices > 1) {
        Refuse(std::to_string(devices) + " units answer through this port: one unit per port");
        return std::nullopt;
    }
    const AnsweringDevice& unit = sighting.units.front();
    if (unit.mac.empty()) {
        Refuse(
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
        phase_ = PortPhase::Waiting;
        unit_ = {};
        text_.clear();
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
    phase_ = PortPhase::Waiting;
    unit_ = {};
    text_.clear();
    silentProbes_ = 0;
    return true;
}

}  // namespace zubrel::station
