// Which units `program` contacts, and what it exits with: plain functions of what the discovery
// found and how the run went, so that every rule can be tried without a network.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devicelink/Discovery.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/ProgramOutcome.h"

namespace zubrel::cli {

struct ChoiceRules {
    std::vector<std::string> targets;  // each resolved once; empty: no --target
    bool all = false;
    std::optional<int> expectDevices;
};

// A target or unit that is not contacted, and why (no-device or multiple-devices).
struct Passed {
    AnsweringDevice unit;  // the address at least
    ProgramOutcome outcome = ProgramOutcome::NoDevice;
};

struct UnitChoice {
    std::vector<AnsweringDevice> units;   // one session each, through each one's own port
    std::vector<Passed> passed;           // reported as results, never contacted
    std::vector<std::string> complaints;  // for standard error, in order
    // With no unit to program: the exit status and the refusal the sequence ends with.
    int exitStatus = 0;
    ProgramOutcome refusal = ProgramOutcome::NoDevice;
};

// The command line's rule. The login password only ever goes to a unit that alone answered from
// its address on its LAN, whose port is known:
//   --expect-devices N  nothing unless the count is N;
//   --target A...       each target that one unit answered from, behind whichever port; units
//                       at A behind two ports, or several on one LAN, are multiple-devices;
//   --all               every unit, units sharing an address behind different ports included;
//   neither             the one unit, when the count is one.
// An address whose answers reached several ports without a link-layer address to tell one unit
// from several is never contacted.
UnitChoice ChooseUnits(const ChoiceRules& rules, const Discovered& found);

// An answer to "Program all of them? [y/N]" that says yes: y or yes, in any case, spaces
// around; anything else, an empty line included, is no.
bool IsConfirmation(const std::string& answer);

// How a `program` run went, for its exit status.
struct RunFacts {
    std::optional<ProgramOutcome> refused;  // the sequence's refusal (image, password, choice)
    int choiceStatus = 0;                   // UnitChoice::exitStatus when nothing was programmed
    bool programmed = false;
    std::vector<ProgramOutcome> outcomes;  // every session's and every passed target's
    int interruptStatus = 0;               // 130 or 143 after a signal, else 0
    bool reportLost = false;
};

int ProgramExitStatus(const RunFacts& facts);

}  // namespace zubrel::cli
