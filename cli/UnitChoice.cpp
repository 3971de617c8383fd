// The command line's choice of units and its exit table.
#include "cli/UnitChoice.h"

#include <algorithm>
#include <cctype>

#include "cli/ExitStatus.h"
#include "devicelink/StatusTexts.h"

namespace zubrel::cli {

namespace {

// Brings its own leading space, so callers can append it directly: " through eth1", or nothing
// when the interface is unknown.
std::string Through(const AnsweringDevice& unit) {
    return unit.interfaceName.empty() ? "" : " through " + InterfacesOf(unit);
}

std::string DeviceList(const std::vector<AnsweringDevice>& units) {
    std::string list;
    for (const AnsweringDevice& unit : units) {
        list += "  " + unit.address + "  " +
                (unit.interfaceName.empty() ? "-" : InterfacesOf(unit)) +
                (unit.mac.empty() ? "" : "  " + unit.mac) +
                (unit.devices > 1 ? "  (" + std::to_string(unit.devices) + " devices)" : "") + "\n";
    }
    return list;
}

std::string ClashComplaint(const AnsweringDevice& unit) {
    return std::to_string(unit.devices) + " devices answered from " + unit.address + Through(unit) +
           " (an address clash): not contacted; connect them one at a time and give each its "
           "own address";
}

// Every interface the answers from `address` came through, joined with ", ".
std::string PortsOf(const std::vector<AnsweringDevice>& units, const std::string& address) {
    // Names appear in the order of the answers, and entries at other addresses are skipped.
    std::string names;
    for (const AnsweringDevice& unit : units) {
        if (unit.address != address) continue;
        names += (names.empty() ? "" : ", ") + InterfacesOf(unit);
    }
    return names;
}

// Takes the full list rather than one unit, so that a single complaint can name every port the
// address answered through.
std::string AmbiguityComplaint(const std::vector<AnsweringDevice>& units,
                               const std::string& address) {
    return address + " answered through " + PortsOf(units, address) +
           ", and the host's neighbour table holds no link-layer address to tell one unit from "
           "several: not contacted; name the port with --interface";
}

std::string SeveralPortsComplaint(const std::vector<AnsweringDevice>& units,
                                  const std::string& address) {
    return "units behind several ports answered from " + address + " (" + PortsOf(units, address) +
           "): not contacted; name the port of the one to program with --interface, or give "
           "--all to program every one";
}

// The condition for being contacted at all: one device behind the entry, and no doubt about which
// unit it is. The three ways of choosing below put nothing into choice.units that fails it.
bool Programmable(const AnsweringDevice& unit) { return unit.devices == 1 && !unit.ambiguous; }

// Gives every entry at the address an outcome, so that units left alone still show up among the
// results.
void PassAll(UnitChoice& choice, const std::vector<AnsweringDevice>& units,
             const std::string& address) {
    for (const AnsweringDevice& unit : units) {
        if (unit.address == address)
            choice.passed.push_back({unit, ProgramOutcome::MultipleDevices});
    }
}

// Each target is judged by itself: one that is silent or unclear is passed over with its outcome,
// and the others can still be programmed.
void ChooseTargets(const std::vector<std::string>& targets, const Discovered& found,
                   UnitChoice& choice) {
    bool clash = false;
    for (const std::string& address : targets) {
        std::vector<AnsweringDevice> there;
        std::copy_if(found.answering.begin(), found.answering.end(), std::back_inserter(there),
                     [&](const AnsweringDevice& unit) { return unit.address == address; });
        if (there.empty()) {
            // Nobody answered, so an entry holding just the address is made up to carry the
            // NoDevice outcome.
            AnsweringDevice nobody;
            nobody.address = address;
            choice.passed.push_back({nobody, ProgramOutcome::NoDevice});
            continue;
        }
        // The address must belong to exactly one entry. Two sound units behind different ports are
        // refused here, whereas ChooseAll takes both.
        if (there.size() == 1 && Programmable(there.front())) {
            choice.units.push_back(there.front());
            continue;
        }
        clash = true;
        if (there.front().ambiguous) {
            choice.complaints.push_back(AmbiguityComplaint(found.answering, address));
        } else if (there.size() > 1) {
            choice.complaints.push_back(SeveralPortsComplaint(found.answering, address));
        }
        for (const AnsweringDevice& unit : there) {
            // Independent of the two cases above: a single entry with two devices behind it gets
            // only this complaint, while entries on several ports can get both kinds.
            if (unit.devices > 1) choice.complaints.push_back(ClashComplaint(unit));
        }
        PassAll(choice, found.answering, address);
    }
    // The exit status and refusal are set only when no unit is left to program. A clash outranks
    // silence: with one target silent and another clashing, the status is kExitNoPick.
    if (choice.units.empty()) {
        choice.exitStatus = clash ? kExitNoPick : kExitNoDevice;
        choice.refusal = clash ? ProgramOutcome::MultipleDevices : ProgramOutcome::NoDevice;
    }
}

void ChooseAll(const Discovered& found, UnitChoice& choice) {
    std::vector<std::string> ambiguous;
    for (const AnsweringDevice& unit : found.answering) {
        if (Programmable(unit)) {
            choice.units.push_back(unit);
            continue;
        }
        if (unit.devices > 1) {
            // The complaint already names all ports of the address, so it is made once per
            // address: two ambiguous entries there give one complaint but two passed units.
            choice.complaints.push_back(ClashComplaint(unit));
        } else if (std::find(ambiguous.begin(), ambiguous.end(), unit.address) == ambiguous.end()) {
            ambiguous.push_back(unit.address);
            choice.complaints.push_back(AmbiguityComplaint(found.answering, unit.address));
        }
        choice.passed.push_back({unit, ProgramOutcome::MultipleDevices});
    }
    if (choice.units.empty()) {
        if (found.answering.empty()) choice.complaints.emplace_back(status::kNoDevice);
        choice.exitStatus = found.answering.empty() ? kExitNoDevice : kExitNoPick;
        choice.refusal =
            found.answering.empty() ? ProgramOutcome::NoDevice : ProgramOutcome::MultipleDevices;
    }
}

void ChooseTheOne(const Discovered& found, UnitChoice& choice) {
    if (found.count == 1 && found.answering.size() == 1 && Programmable(found.answering.front())) {
        choice.units.push_back(found.answering.front());
        return;
    }
    if (found.count == 0) {
        choice.complaints.emplace_back(status::kNoDevice);
        choice.exitStatus = kExitNoDevice;
        choice.refusal = ProgramOutcome::NoDevice;
        return;
    }
    // The list's lines are the message's own, indented; the advice is a message of its own.
    std::string list = DeviceList(found.answering);
    list.pop_back();
    choice.complaints.push_back(std::to_string(found.count) + " devices answered:\n" + list);
    choice.complaints.emplace_back(
        "name the one to program with --target ADDRESS (and --interface where units share an "
        "address), or give --all to program every one");
    std::vector<std::string> ambiguous;
    for (const AnsweringDevice& unit : found.answering) {
        if (unit.devices > 1) choice.complaints.push_back(ClashComplaint(unit));
        if (unit.ambiguous &&
            std::find(ambiguous.begin(), ambiguous.end(), unit.address) == ambiguous.end()) {
            ambiguous.push_back(unit.address);
            choice.complaints.push_back(AmbiguityComplaint(found.answering, unit.address));
        }
    }
    choice.exitStatus = kExitNoPick;
    choice.refusal = ProgramOutcome::MultipleDevices;
}

}  // namespace

UnitChoice ChooseUnits(const ChoiceRules& rules, const Discovered& found) {
    UnitChoice choice;
    // Checked before any selection and against everything that answered, not just the targets. Too
    // many is refused like too few: 2 answers with 3 expected program nothing.
    if (rules.expectDevices && found.count != *rules.expectDevices) {
        choice.complaints.push_back(std::to_string(found.count) + " device" +
                                    (found.count == 1 ? "" : "s") + " answered, " +
                                    std::to_string(*rules.expectDevices) +
                                    " expected: nothing was programmed");
        choice.exitStatus = kExitNoPick;
        choice.refusal = ProgramOutcome::MultipleDevices;
        return choice;
    }
    // Named targets win over the request for all units when both are given.
    if (!rules.targets.empty()) {
        ChooseTargets(rules.targets, found, choice);
    } else if (rules.all) {
        ChooseAll(found, choice);
    } else {
        ChooseTheOne(found, choice);
    }
    return choice;
}

// Accepts "y" or "yes" in any case with blanks around it, so " Yes\r" counts. An empty or blank
// line, like any other word, is a no.
bool IsConfirmation(const std::string& answer) {
    const std::size_t first = answer.find_first_not_of(" \t\r");
    if (first == std::string::npos) return false;
    // The length runs from the first to the last character that is not blank: for " y " both are
    // at 1, which gives 1 + 1 - 1 = 1.
    std::string word = answer.substr(first, answer.find_last_not_of(" \t\r") + 1 - first);
    // Goes through unsigned char because tolower is undefined for negative values, which bytes
    // beyond ASCII can have as plain char.
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word == "y" || word == "yes";
}

// Several things can be true of one run, and the order decides: a refused image or password first,
// then an interrupt, then a lost report, and only then how the units fared.
int ProgramExitStatus(const RunFacts& facts) {
    if (facts.refused == ProgramOutcome::NoValidImage) return kExitBadImage;
    if (facts.refused == ProgramOutcome::PasswordSettingError) return kExitUsage;
    int status = facts.choiceStatus;
    if (facts.programmed) {
        const bool every =
            std::all_of(facts.outcomes.begin(), facts.outcomes.end(),
                        [](ProgramOutcome o) { return o == ProgramOutcome::Succeeded; });
        // Replaces the status of the choice once programming took place; one outcome other than
        // Succeeded is enough for kExitSomeFailed.
        status = every ? kExitSucceeded : kExitSomeFailed;
    }
    if (facts.interruptStatus != 0) return facts.interruptStatus;
    if (facts.reportLost) return kExitReportLost;
    return status;
}

}  // namespace zubrel::cli
