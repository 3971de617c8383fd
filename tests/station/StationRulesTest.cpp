// The station's rules without a network: what a port does with each probe's finding and each
// session's end, and what the record keeps and tells the next start.
#include <gtest/gtest.h>

#include <sstream>

#include "station/PortMachine.h"
#include "station/UnitRecord.h"
#include "support/TempDir.h"

namespace zubrel::station {
namespace {

// The first octet 02 marks a locally administered address, so none of these can belong to a
// vendor's real device. The three differ only in the last octet.
constexpr char kA[] = "02:00:00:00:00:0a";
constexpr char kB[] = "02:00:00:00:00:0b";
constexpr char kC[] = "02:00:00:00:00:0c";

// One step of a port's day: a probe's finding, a session's end, or the operator's retry.
struct Step {
    // NoLink is a port that lost its link, and Left is a unit that went away after the port had
    // chosen it but before anything was sent. Each kind reads only the fields marked for it; then
    // and starts are checked after each step whatever its kind.
    enum Kind { Probe, SessionEnd, Retry, NoLink, Left } kind = Probe;
    // An empty list is a probe that nobody answered. A list holding one empty string is different:
    // a unit did answer, but its address is not known yet.
    std::vector<std::string> macs = {};  // Probe: one answering unit per entry ("" unknown)
    // Applied to the first entry only, so it has no effect on a silent probe.
    int devicesOfFirst = 1;              // Probe: units behind the first answer (a clash)
    bool shared = false;                 // Probe: the port shares a network with another
    bool mayStart = true;                // Probe
    ProgramOutcome outcome = ProgramOutcome::Succeeded;  // SessionEnd
    // The phase the port must be in once the step is done.
    PortPhase then = PortPhase::Waiting;
    bool starts = false;  // Probe: a session starts now
};

// Step is filled by position here and in the table below, so a field added or moved must be
// changed in each of these places; two swapped bools would still compile. A probe that leads to
// Flashing needs starts set to true as well, because the test checks the two separately.
Step Saw(std::vector<std::string> macs, PortPhase then, bool starts = false) {
    return {Step::Probe, std::move(macs), 1, false, true, ProgramOutcome::Succeeded, then, starts};
}
// The outcome is what the port is told, and then is what it must make of it: Passed for Succeeded,
// Failed for the errors in the table.
Step Ended(ProgramOutcome outcome, PortPhase then) {
    return {Step::SessionEnd, {}, 1, false, true, outcome, then, false};
}

// For the kinds that carry no data of their own: NoLink, Left and Retry. The outcome given here is
// filler that the test does not read.
Step Do(Step::Kind kind, PortPhase then) {
    return {kind, {}, 1, false, true, ProgramOutcome::Succeeded, then, false};
}

struct PortCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    PortMachine::Earlier earlier;  // what the record says
    std::vector<Step> steps;
};

// The port under test is eth1, so this pass happened elsewhere. That makes kA "passed earlier" on
// eth1 instead of Passed.
const PortMachine::Earlier kAPassedOnEth2 = {
    {kA, {"succeeded", "Succeed !!", "eth2", "2027-01-04T22:31:07.120Z"}}};
const PortMachine::Earlier kAFailedOnEth2 = {
    {kA, {"failed", "Incorrect ROM for this product!!", "eth2", "2027-01-04T22:31:07.120Z"}}};

class PortMachineTest : public ::testing::TestWithParam<PortCase> {};

// One PortMachine lives through all the steps of a case, so each step starts from the phase the
// one before it left. The checks do not stop the loop; after a wrong step later ones may fail as a
// result, so read the lowest step number first.
TEST_P(PortMachineTest, FlashesEachUnitOnceAndLeavesDoneUnitsAlone) {
    PortMachine port("eth1");
    // A copy, because finished sessions are added to it as the case runs, just as a record would
    // grow.
    PortMachine::Earlier earlier = GetParam().earlier;
    int step = 0;
    for (const Step& s : GetParam().steps) {
        ++step;
        bool started = false;
        if (s.kind == Step::Probe) {
            Sighting sighting;
            // The units of a case differ only by mac; the address and the interface are the same
            // for all of them.
            for (const std::string& mac : s.macs) {
                AnsweringDevice unit;
                unit.address = "198.18.0.11";
                unit.interfaceName = "eth1";
                unit.mac = mac;
                sighting.units.push_back(unit);
            }
            // front() on an empty vector is undefined, so a silent probe must skip this.
            if (!sighting.units.empty()) sighting.units.front().devices = s.devicesOfFirst;
            sighting.sharedNetwork = s.shared;
            // A returned unit is the order to start a session with it now; an empty result means
            // that nothing starts, whatever the phase.
            const std::optional<AnsweringDevice> unit = port.Saw(sighting, earlier, s.mayStart);
            started = unit.has_value();
            if (unit) EXPECT_EQ(unit->mac, s.macs.front()) << "step " << step;
        } else if (s.kind == Step::SessionEnd) {
            // Any outcome but Succeeded is stored as "failed", and an older entry for the same
            // unit is replaced. Entries of other units stay: when kA failed earlier and kB then
            // passes here, kA's failure is still on file, so kA shows as Failed when it returns.
            // The key is taken from the port before Ended is called, while the port still holds
            // the unit of this session.
            earlier[port.Mac()] = {s.outcome == ProgramOutcome::Succeeded ? "succeeded" : "failed",
                                   OutcomeText(s.outcome), "eth1", "2027-01-05T08:00:00.000Z"};
            port.Ended(s.outcome, OutcomeText(s.outcome));
        } else if (s.kind == Step::NoLink) {
            port.NoLink();
        } else if (s.kind == Step::Left) {
            // Unlike a session's end, this writes nothing to earlier, so the unit counts neither
            // as passed nor as failed.
            port.Left("the unit left before its session: nothing was sent");
        } else {
            // Retry is the remaining kind. A new kind without its own branch above would land here
            // and act as a retry.
            port.Retry();
        }
        // Comparing names makes a failure print words, and the std::string ensures that text is
        // compared, not pointers.
        EXPECT_EQ(PhaseName(port.Phase()), std::string(PhaseName(s.then))) << "step " << step;
        // Checked apart from the phase: a port that says Flashing without handing out a unit would
        // wait for a session that nobody runs.
        EXPECT_EQ(started, s.starts) << "step " << step;
        // No probe goes out through a port whose session runs.
        EXPECT_EQ(port.Probing(), port.Phase() != PortPhase::Flashing) << "step " << step;
    }
}

// A retry starts nothing by itself. It puts the port back to Waiting, and the next probe that sees
// the unit starts the session.
const Step kRetry = Do(Step::Retry, PortPhase::Waiting);

// How long silence is tolerated depends on the phase. After a pass, the first silent probe leaves
// Passed and the second in a row gives Waiting; an answer in between starts the count again, so
// silent, kA, silent, kA, silent is still Passed. A failed port stays Failed even after three
// silent probes, until a retry or another unit. Identifying falls back to Waiting after a single
// one. The lambda at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Days, PortMachineTest,
    ::testing::Values(
        PortCase{"AUnitThatAppearsIsFlashed",
                 {},
                 {Saw({}, PortPhase::Waiting), Saw({kA}, PortPhase::Flashing, true)}},
        // Devices keep answering after an upgrade, and after the reboot that follows it.
        PortCase{"APassedUnitLeftPluggedIsNotFlashedAgain",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed), Saw({kA}, PortPhase::Passed),
                  Saw({}, PortPhase::Passed), Saw({kA}, PortPhase::Passed),
                  Saw({kA}, PortPhase::Passed)}},
        PortCase{"APassedUnitSilentForTwoProbesHasLeft",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed), Saw({}, PortPhase::Passed),
                  Saw({}, PortPhase::Waiting), Saw({kB}, PortPhase::Flashing, true)}},
        PortCase{"ASwappedUnitIsFlashedAtOnce",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed),
                  Saw({kB}, PortPhase::Flashing, true)}},
        // Green is for the unit this port flashed and that has not left; any other appearance
        // of a unit that passed is "passed earlier", and Retry flashes it.
        PortCase{"AUnitThatPassedOnAnotherPortOrEarlierIsPassedEarlierUntilRetry",
                 kAPassedOnEth2,
                 {Saw({kA}, PortPhase::PassedEarlier), Saw({}, PortPhase::PassedEarlier),
                  Saw({kA}, PortPhase::PassedEarlier), Do(Step::Retry, PortPhase::Waiting),
                  Saw({kA}, PortPhase::Flashing, true)}},
        PortCase{"APassedUnitThatRebootsOrLosesItsLinkIsStillThisPortsPassedUnit",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed), Saw({}, PortPhase::Passed),
                  Saw({}, PortPhase::Waiting), Saw({kA}, PortPhase::Passed),
                  Do(Step::NoLink, PortPhase::Waiting), Saw({kA}, PortPhase::Passed)}},
        PortCase{"AUnitThatPassedHereBeforeAnotherCameInIsPassedEarlier",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed),
                  Saw({kB}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed),
                  Saw({kA}, PortPhase::PassedEarlier)}},
        // A failure is read back from the record as a pass is.
        PortCase{"AUnitThatFailedInAnEarlierRunStaysFailedUntilRetry",
                 kAFailedOnEth2,
                 {Saw({kA}, PortPhase::Failed), Saw({}, PortPhase::Failed),
                  Saw({kA}, PortPhase::Failed), Do(Step::Retry, PortPhase::Waiting),
                  Saw({kA}, PortPhase::Flashing, true)}},
        // A failing unit with a direct cable drops the link as it reboots.
        PortCase{"AFailedUnitStaysFailedThroughALinkDrop",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::IncorrectRom, PortPhase::Failed),
                  Do(Step::NoLink, PortPhase::Failed), Saw({}, PortPhase::Failed),
                  Saw({kA}, PortPhase::Failed)}},
        PortCase{"ARetryIsForTheUnitRetriedNotForTheNextUnitThatFailedBefore",
                 kAFailedOnEth2,
                 {Saw({kA}, PortPhase::Failed), Do(Step::Retry, PortPhase::Waiting),
                  Saw({kB}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed), Saw({kA}, PortPhase::Failed)}},
        // The session reached another unit, or none: the unit that left is held to nothing.
        PortCase{"AUnitThatLeftBeforeItsSessionLeavesThePortToTheNextUnit",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true), Do(Step::Left, PortPhase::Waiting),
                  Saw({kB}, PortPhase::Flashing, true)}},
        PortCase{"AFailedUnitIsNotRetriedWhileItStays",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::IncorrectRom, PortPhase::Failed),
                  Saw({kA}, PortPhase::Failed), Saw({kA}, PortPhase::Failed)}},
        // A unit that misses a probe now and then has not left: only two silent probes in a row
        // say so.
        PortCase{"APassedUnitThatMissesSingleProbesStaysPassed",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::Succeeded, PortPhase::Passed), Saw({}, PortPhase::Passed),
                  Saw({kA}, PortPhase::Passed), Saw({}, PortPhase::Passed),
                  Saw({kA}, PortPhase::Passed), Saw({}, PortPhase::Passed)}},
        PortCase{
            "AFailedUnitThatMissesSingleProbesIsNotFlashedAgain",
            {},
            {Saw({kA}, PortPhase::Flashing, true),
             Ended(ProgramOutcome::IncorrectRom, PortPhase::Failed), Saw({}, PortPhase::Failed),
             Saw({kA}, PortPhase::Failed), Saw({}, PortPhase::Failed), Saw({kA}, PortPhase::Failed),
             Saw({}, PortPhase::Failed), Saw({kA}, PortPhase::Failed)}},
        // A failing unit reboots: gone a while, back with the same address. It must not loop.
        PortCase{"AFailedUnitThatComesBackStaysFailedUntilAnotherTakesThePort",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::LoginError, PortPhase::Failed), Saw({}, PortPhase::Failed),
                  Saw({}, PortPhase::Failed), Saw({}, PortPhase::Failed),
                  Saw({kA}, PortPhase::Failed), Saw({kB}, PortPhase::Flashing, true)}},
        PortCase{"AFailedUnitIsFlashedAgainOnRequest",
                 {},
                 {Saw({kA}, PortPhase::Flashing, true),
                  Ended(ProgramOutcome::TransferError, PortPhase::Failed), kRetry,
                  Saw({kA}, PortPhase::Flashing, true)}},
        PortCase{"TwoUnitsOnOnePortAreRefusedUntilOneRemains",
                 {},
                 {Saw({kA, kB}, PortPhase::Refused), Saw({kA, kB}, PortPhase::Refused),
                  Saw({kA}, PortPhase::Flashing, true)}},
        PortCase{"TwoUnitsAtOneAddressOnOnePortAreRefused",
                 {},
                 {Step{Step::Probe,
                       {""},
                       2,
                       false,
                       true,
                       ProgramOutcome::Succeeded,
                       PortPhase::Refused,
                       false}}},
        // Being identified is no refusal; a unit that vanishes meanwhile leaves the port waiting.
        PortCase{"AUnitBeingIdentifiedIsNotRefused",
                 {},
                 {Saw({""}, PortPhase::Identifying), Saw({""}, PortPhase::Identifying),
                  Saw({}, PortPhase::Waiting), Saw({""}, PortPhase::Identifying),
                  Saw({kA}, PortPhase::Flashing, true)}},
        PortCase{"APortThatSharesANetworkIsRefused",
                 {},
                 {Step{Step::Probe,
                       {kA},
                       1,
                       true,
                       true,
                       ProgramOutcome::Succeeded,
                       PortPhase::Refused,
                       false}}},
        PortCase{"AStoppingStationStartsNoUnit",
                 {},
                 {Step{Step::Probe,
                       {kA},
                       1,
                       false,
                       false,
                       ProgramOutcome::Succeeded,
                       PortPhase::Waiting,
                       false}}}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return info.param.name; });

// dump() without an indent writes each object on one line. Each line gets its own line break, so
// text added after the result begins a new line.
std::string Lines(const std::vector<Json>& lines) {
    std::string text;
    for (const Json& line : lines) text += line.dump() + "\n";
    return text;
}

// The time is only a label to these tests: "t1" or "t3" serves to tell one start from another.
Json Start(const std::string& mac, const std::string& sha256, const std::string& at) {
    return {
        {"event", "unit-start"}, {"interface", "eth0"}, {"mac", mac},   {"address", "198.18.0.11"},
        {"image", "UNIT.BIN"},   {"sha256", sha256},    {"started", at}};
}

// Four sessions cover the ways a start can count: kC failed and kA passed with image "aa", kB
// passed with image "bb", and kB began with "aa" but has no end line.
TEST(RecordHistoryTest, KnowsWhoPassedWithThisImageAndWhoWasCutShort) {
    const Json passed = Start(kA, "aa", "t1");
    const Json otherImage = Start(kB, "bb", "t2");
    const Json cut = Start(kB, "aa", "t3");
    const Json failed = Start(kC, "aa", "t0");
    // The last piece is half a JSON object without a line break. Reading must pass over it and
    // keep what came before.
    std::istringstream record(
        Lines({failed, EndLine(failed, "failed", "Incorrect ROM for this product!!", 0, 0), passed,
               EndLine(passed, "succeeded", "Succeed !!", 4, 1024), otherImage,
               EndLine(otherImage, "succeeded", "Succeed !!", 4, 1024), cut}) +
        "{\"event\":\"unit\",\"mac\":\"02:00:00:0");  // a power cut

    const RecordHistory history = ReadHistory(record, "aa");

    // kB is absent because its only pass was with "bb"; a reader that ignored the image would
    // return kA and kB.
    EXPECT_EQ(history.passed, (std::set<std::string>{kA}));
    // kB has no entry here: one of its sessions used another image and the other never ended. Only
    // kA and kC finished a session with "aa".
    ASSERT_EQ(history.lastSessions.size(), 2u);
    EXPECT_EQ(history.lastSessions.at(kA).outcome, "succeeded");
    EXPECT_EQ(history.lastSessions.at(kC).outcome, "failed");
    EXPECT_EQ(history.lastSessions.at(kC).text, "Incorrect ROM for this product!!");
    EXPECT_EQ(history.lastSessions.at(kC).port, "eth0");
    // ASSERT stops the test here, since indexing an empty list on the next line would be
    // undefined.
    ASSERT_EQ(history.unfinished.size(), 1u);
    // "t3" shows that it is kB's start with "aa", not its finished session from "t2".
    EXPECT_EQ(history.unfinished[0]["started"], "t3");
}

TEST(UnitRecordTest, TheNextStartWritesTheUnitCutShortAsInterruptedAndNotAsPassed) {
    testing::TempDir folder;
    const std::string path = folder.File("record.jsonl");
    {
        // The inner block closes the first record before the second Open; while it was still held,
        // that Open would be refused as a record in use.
        std::string why;
        auto record = UnitRecord::Open(path, "a test", why);
        ASSERT_TRUE(record) << why;
        // A start with no end after it is what a run cut off in mid-session leaves behind.
        ASSERT_TRUE(record->Append(Start(kA, "aa", "t1")));
    }
    std::string why;
    auto record = UnitRecord::Open(path, "a test", why);
    ASSERT_TRUE(record) << why;
    // Resume returns the history as it was found and also writes an end for each start left open.
    // So unfinished holds one entry here, but none when the file is read again below.
    const RecordHistory history = record->Resume("aa");
    EXPECT_TRUE(history.passed.empty());
    ASSERT_EQ(history.unfinished.size(), 1u);

    // The record is still open at this point, so the line must have reached the file by the time
    // Resume returned, not only when the record is closed.
    std::ifstream again(path);
    const RecordHistory after = ReadHistory(again, "aa");
    EXPECT_TRUE(after.unfinished.empty());
    EXPECT_TRUE(after.passed.empty());
    // A fresh stream, because the first one has been read to its end.
    std::ifstream lines(path);
    std::string last;
    for (std::string line; std::getline(lines, line);) last = line;
    EXPECT_EQ(Json::parse(last)["outcome"], "interrupted");
}

TEST(UnitRecordTest, ASecondStationCannotOpenARecordInUse) {
    testing::TempDir folder;
    const std::string path = folder.File("record.jsonl");
    std::string why;
    // Kept in a named variable so that the record stays held until the test ends; a temporary
    // would be released at once.
    const auto first = UnitRecord::Open(path, "a test", why);
    ASSERT_TRUE(first) << why;

    EXPECT_FALSE(UnitRecord::Open(path, "a test", why));
    // The pid changes from run to run, so only the words before it are compared.
    EXPECT_NE(why.find("another run (pid "), std::string::npos) << why;
    EXPECT_NE(why.find("a test"), std::string::npos) << why;
}

TEST(RecordCsvTest, AFinishedUnitIsARowAndAFormulaStaysText) {
    const Json start = Start(kA, "aa", "t1");
    Json end = EndLine(start, "failed", "Incorrect ROM for this product!!", 2, 512);
    // A spreadsheet would take text that starts with an equals sign as a formula. Only the end
    // line is changed, while the start line keeps its plain image name, so the row must take its
    // image from the end line.
    end["image"] = "=HYPERLINK(\"x\")";
    std::istringstream record(Lines({start, end}));
    std::ostringstream csv;

    WriteCsv(record, csv);

    const std::string text = csv.str();
    // Rows end with a carriage return and a line feed, so the text before the first such pair is
    // the header.
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "interface,mac,address,image,sha256,started,ended,outcome,text,blocks,bytes,serial");
    // The field gets an apostrophe in front of the equals sign, its inner quotes are doubled, and
    // the whole is put in quotes.
    EXPECT_NE(text.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << text;
    // Text is quoted, but the block and byte counts, 2 and 512, are written as bare numbers.
    EXPECT_NE(text.find("\"failed\",\"Incorrect ROM for this product!!\",2,512"), std::string::npos)
        << text;
    // Two line ends are the header and one row: the start and the end of a session together make a
    // single row.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace zubrel::station
