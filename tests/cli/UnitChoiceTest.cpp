// The command line's choice of units and its exit table, as plain functions: which units a run
// contacts for each way of asking, which it passes over and why, and what it exits with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/ExitStatus.h"
#include "cli/UnitChoice.h"

namespace zubrel::cli {
namespace {

// An entry of the discovery's list, reached through its own port.
AnsweringDevice Unit(const std::string& address, const std::string& port, int devices = 1,
                     bool ambiguous = false) {
    // The session's port has the same name as the port the answer came through. No link-layer
    // address is set, so whether a unit counts as ambiguous rests on the flag alone.
    AnsweringDevice unit;
    unit.address = address;
    unit.interfaceName = port;
    unit.devices = devices;
    unit.ambiguous = ambiguous;
    unit.sessionThrough = {port, 0, ""};
    return unit;
}

Discovered Found(std::vector<AnsweringDevice> units) {
    Discovered found;
    // Adds up devices, not entries: one entry with two devices and one with a single device make
    // 3. This has to come before the move below, which leaves `units` without dependable contents.
    for (const AnsweringDevice& unit : units) found.count += unit.devices;
    found.answering = std::move(units);
    return found;
}

std::string Name(const AnsweringDevice& unit) { return unit.address + "@" + unit.interfaceName; }

// These are std::string objects so that the rows below can join them with + to build the names
// they expect.
const std::string kA = "198.18.0.11";
const std::string kB = "198.18.0.12";
const std::string kFactory = "198.18.0.111";

// The rows fill this by position, so a field added or moved here shifts the values of every row.
struct ChoiceCase {
    // Becomes part of the test's name, so it has to be unique within the suite and made of letters
    // and digits.
    const char* name;
    ChoiceRules rules;
    std::vector<AnsweringDevice> found;
    std::vector<std::string> programmed;  // Name() of each, in order
    std::vector<std::string> passed;      // Name() and ":no-device" or ":multiple-devices"
    int exitStatus;                       // when nothing is programmed
    std::string complaint;                // a part of some complaint; empty: any or none
};

class UnitChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(UnitChoiceTest, ProgramsOnlyUnitsThatAloneAnsweredFromTheirAddressOnTheirPort) {
    // Each row goes through ChooseUnits with a made-up discovery result, so no socket is opened.
    // The units to program, those passed over, the refusal and the complaints are then checked in
    // turn.
    const ChoiceCase& c = GetParam();
    const UnitChoice choice = ChooseUnits(c.rules, Found(c.found));

    std::vector<std::string> programmed;
    // The names are compared as lists, so the order of the choice counts as well as its contents.
    for (const AnsweringDevice& unit : choice.units) programmed.push_back(Name(unit));
    EXPECT_EQ(programmed, c.programmed);
    std::vector<std::string> passed;
    for (const Passed& p : choice.passed) {
        // An outcome other than NoDevice is written as "multiple-devices".
        passed.push_back(
            Name(p.unit) + ":" +
            (p.outcome == ProgramOutcome::NoDevice ? "no-device" : "multiple-devices"));
    }
    EXPECT_EQ(passed, c.passed);
    // The exit status and the refusal are compared only when no unit was chosen; in the other rows
    // the 0 is just a filler and is not checked.
    if (choice.units.empty()) {
        EXPECT_EQ(choice.exitStatus, c.exitStatus);
        // The expected refusal follows from the row's exit status: kExitNoDevice goes with
        // NoDevice, and the other status used in such rows, kExitNoPick, with MultipleDevices.
        EXPECT_EQ(choice.refusal, c.exitStatus == kExitNoDevice ? ProgramOutcome::NoDevice
                                                                : ProgramOutcome::MultipleDevices);
    }
    std::string complaints;
    for (const std::string& line : choice.complaints) complaints += line + "\n";
    // The complaints are searched as one text, so a row need not say which line holds its part. An
    // empty part is found at position 0 even when there are no complaints.
    EXPECT_NE(complaints.find(c.complaint), std::string::npos) << complaints;
}

// No targets, no "all" and no expected count: a run goes on only when exactly one unit answered.
const ChoiceRules kNoRule{};
// In order: the targets, whether every unit is wanted, and the number of devices expected.
const ChoiceRules kAll{{}, true, std::nullopt};
// The last {} is an empty optional: no count is expected, which is not the same as expecting 0.
ChoiceRules Targets(std::vector<std::string> targets) { return {std::move(targets), false, {}}; }
// The count is held against all devices that answered, not just the targets. With Expect(2, {kA})
// and answers from kA and kB the count fits, yet only kA is programmed.
ChoiceRules Expect(int devices, std::vector<std::string> targets = {}) {
    return {std::move(targets), false, devices};
}

// The same two answers, from the factory address behind eth0 and eth1, end differently by rule.
// With "all" both are programmed, each through its own port. As a target the address does not say
// which unit is meant, so both are passed over. Without a rule nothing is chosen, and nothing is
// listed as passed either. Units passed over follow the order of the targets, and once one of them
// is a clash, kExitNoPick wins over kExitNoDevice. A wrong expected count refuses the whole run
// before targets are looked at, so its passed list stays empty.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnitChoiceTest,
    ::testing::Values(
        ChoiceCase{"TheOneUnit", kNoRule, {Unit(kA, "eth0")}, {kA + "@eth0"}, {}, 0, ""},
        ChoiceCase{"NoUnit", kNoRule, {}, {}, {}, kExitNoDevice, "No device detected!!"},
        ChoiceCase{"TwoUnitsWithoutARule",
                   kNoRule,
                   {Unit(kA, "eth0"), Unit(kB, "eth0")},
                   {},
                   {},
                   kExitNoPick,
                   "--target ADDRESS"},
        // A flashing station: one unit behind each port, both at the factory address.
        ChoiceCase{"TwoUnitsAtOneAddressBehindTwoPortsWithoutARule",
                   kNoRule,
                   {Unit(kFactory, "eth0"), Unit(kFactory, "eth1")},
                   {},
                   {},
                   kExitNoPick,
                   "--interface"},
        ChoiceCase{"EveryUnitBehindEveryPortWithAll",
                   kAll,
                   {Unit(kFactory, "eth0"), Unit(kFactory, "eth1"), Unit(kA, "eth1")},
                   {kFactory + "@eth0", kFactory + "@eth1", kA + "@eth1"},
                   {},
                   0,
                   ""},
        ChoiceCase{"AllPassesAClashButProgramsTheRest",
                   kAll,
                   {Unit(kFactory, "eth0", 2), Unit(kFactory, "eth1")},
                   {kFactory + "@eth1"},
                   {kFactory + "@eth0:multiple-devices"},
                   0,
                   "2 devices answered from 198.18.0.111 through eth0 (an address clash)"},
        ChoiceCase{"AllPassesAnAmbiguousAddress",
                   kAll,
                   {Unit(kFactory, "eth0", 1, true), Unit(kFactory, "eth1", 1, true)},
                   {},
                   {kFactory + "@eth0:multiple-devices", kFactory + "@eth1:multiple-devices"},
                   kExitNoPick,
                   "198.18.0.111 answered through eth0, eth1, and the host's neighbour table"},
        ChoiceCase{"AllWithNoUnit", kAll, {}, {}, {}, kExitNoDevice, "No device detected!!"},
        ChoiceCase{"ATargetThatAnsweredAlone",
                   Targets({kB}),
                   {Unit(kA, "eth0"), Unit(kB, "eth1")},
                   {kB + "@eth1"},
                   {},
                   0,
                   ""},
        ChoiceCase{"ATargetAnsweredFromBehindTwoPorts",
                   Targets({kFactory}),
                   {Unit(kFactory, "eth0"), Unit(kFactory, "eth1")},
                   {},
                   {kFactory + "@eth0:multiple-devices", kFactory + "@eth1:multiple-devices"},
                   kExitNoPick,
                   "units behind several ports answered from 198.18.0.111 (eth0, eth1)"},
        ChoiceCase{"ATargetWithAClash",
                   Targets({kFactory, kA}),
                   {Unit(kFactory, "eth0", 2), Unit(kA, "eth0")},
                   {kA + "@eth0"},
                   {kFactory + "@eth0:multiple-devices"},
                   0,
                   "an address clash"},
        ChoiceCase{"TargetsThatDidNotAnswer",
                   Targets({kA, kB}),
                   {Unit(kFactory, "eth0")},
                   {},
                   {kA + "@:no-device", kB + "@:no-device"},
                   kExitNoDevice,
                   ""},
        ChoiceCase{"AClashOutweighsATargetThatDidNotAnswer",
                   Targets({kA, kFactory}),
                   {Unit(kFactory, "eth0", 2)},
                   {},
                   {kA + "@:no-device", kFactory + "@eth0:multiple-devices"},
                   kExitNoPick,
                   ""},
        // A second unit at the target's address counts however late it answered.
        ChoiceCase{"ExpectedOneButTwoAnsweredFromTheTarget",
                   Expect(1, {kA}),
                   {Unit(kA, "eth0", 2)},
                   {},
                   {},
                   kExitNoPick,
                   "2 devices answered, 1 expected: nothing was programmed"},
        ChoiceCase{"ExpectedTwoAndTwoAnswered",
                   Expect(2, {kA}),
                   {Unit(kA, "eth0"), Unit(kB, "eth0")},
                   {kA + "@eth0"},
                   {},
                   0,
                   ""}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

struct ExitCase {
    const char* name;
    // Filled by position: the outcome that stopped the run before any session, if one did; the
    // exit status of the choice; whether units were chosen; the outcomes, including targets passed
    // over; the status of an interruption, or 0; and whether the report was lost.
    RunFacts facts;
    int status;
};

class ExitTableTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTableTest, SaysHowTheRunWent) {
    EXPECT_EQ(ProgramExitStatus(GetParam().facts), GetParam().status);
}

using O = ProgramOutcome;

// Several rows fix which fact wins when more than one holds. UnusablePassword and Interrupted both
// have a lost report as well, yet they exit with kExitUsage and kExitInterrupted; kExitReportLost
// appears only where everything else went well. A target passed over counts like a failed session:
// one beside a success gives kExitSomeFailed, and so does one in a dry run. An empty list of
// outcomes has nothing that failed, so it ends in kExitSucceeded.
INSTANTIATE_TEST_SUITE_P(
    Runs, ExitTableTest,
    ::testing::Values(
        ExitCase{"BadImage", {O::NoValidImage, 0, false, {}, 0, false}, kExitBadImage},
        ExitCase{"UnusablePassword", {O::PasswordSettingError, 0, false, {}, 0, true}, kExitUsage},
        ExitCase{"EverySessionSucceeded",
                 {std::nullopt, 0, true, {O::Succeeded, O::Succeeded}, 0, false},
                 kExitSucceeded},
        ExitCase{"OneSessionFailed",
                 {std::nullopt, 0, true, {O::Succeeded, O::FlashFailed}, 0, false},
                 kExitSomeFailed},
        ExitCase{"ATargetPassedOverBesideASuccess",
                 {std::nullopt, 0, true, {O::Succeeded, O::MultipleDevices}, 0, false},
                 kExitSomeFailed},
        ExitCase{
            "NothingPicked", {O::MultipleDevices, kExitNoPick, false, {}, 0, false}, kExitNoPick},
        ExitCase{"NoDevice", {O::NoDevice, kExitNoDevice, false, {}, 0, false}, kExitNoDevice},
        ExitCase{"Interrupted",
                 {std::nullopt, 0, true, {O::Succeeded}, kExitInterrupted, true},
                 kExitInterrupted},
        ExitCase{"ReportLost", {std::nullopt, 0, true, {O::Succeeded}, 0, true}, kExitReportLost},
        // A dry run that chose units "programs" them without a session: no outcome to fail.
        ExitCase{"ADryRunThatChoseUnits", {std::nullopt, 0, true, {}, 0, false}, kExitSucceeded},
        ExitCase{"ADryRunWithATargetPassedOver",
                 {std::nullopt, 0, true, {O::NoDevice}, 0, false},
                 kExitSomeFailed}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// --all asks before flashing every unit: only a clear yes goes on.
TEST(ConfirmationTest, OnlyAClearYesProgramsEveryUnit) {
    // Letter case and blanks around the word make no difference.
    for (const char* yes : {"y", "Y", "yes", "Yes", " y ", "YES"}) {
        // The quotes make blanks visible in a failure message, where " y " and "y" would otherwise
        // look alike.
        EXPECT_TRUE(IsConfirmation(yes)) << '"' << yes << '"';
    }
    // An empty answer, as from pressing Enter alone, is a no. The whole word has to match: "yess"
    // only begins with a yes, and the blank inside "y y" is not removed as the outer ones are.
    for (const char* no : {"", " ", "x", "n", "no", "yess", "y y", "ja", "\n"}) {
        EXPECT_FALSE(IsConfirmation(no)) << '"' << no << '"';
    }
}

}  // namespace
}  // namespace zubrel::cli
