// A serial number per unit on the scripted bench: where a scan binds, what is refused and why,
// a unit that waits for its serial, and the serial in the record's lines and the actions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "station/EngineHarness.h"
#include "station/RunningStation.h"

namespace zubrel::testing {
namespace {

using station::SerialRule;

constexpr char kA[] = "02:00:00:00:00:0a";
constexpr char kB[] = "02:00:00:00:00:0b";

std::vector<Json> EventsNamed(const EventLog& log, const std::string& name) {
    std::vector<Json> found;
    for (const Json& event : log.Events()) {
        if (event.value("event", "") == name) found.push_back(event);
    }
    return found;
}

std::string SerialOf(const station::StationEngine& engine, const std::string& port) {
    for (const station::PortSnapshot& view : engine.Snapshot().ports) {
        if (view.port == port) return view.serial;
    }
    return "no such port";
}

TEST(SerialNumberTest, AScanBindsToTheUnitOnThePortOrToTheNextUnitPluggedIn) {
    EngineHarness station({"eth1", "eth2"});
    station.config.serial = SerialRule::Optional;
    station.bench.Plug("eth1", {kA, SessionGoes::Fails});
    station::StationEngine& engine = station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Failed));

    EXPECT_TRUE(engine.Scan("eth1", "SN-1", "window").done);
    EXPECT_TRUE(engine.Scan("eth2", "SN-2", "api 198.18.0.9").done);  // an empty port
    EXPECT_EQ(SerialOf(engine, "eth2"), "SN-2");
    station.bench.Plug("eth2", {kB});
    ASSERT_TRUE(station.WaitPhase("eth2", PortPhase::Passed));

    const std::vector<Json> starts = EventsNamed(station.events, "unit-start");
    const std::vector<Json> ends = EventsNamed(station.events, "unit");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_TRUE(ends[0]["serial"].is_null()) << ends[0];  // eth1 failed before its scan
    EXPECT_EQ(starts[1]["serial"], "SN-2");
    EXPECT_EQ(ends[1]["serial"], "SN-2");
    EXPECT_EQ(ends[1]["mac"], kB);
    const std::vector<Json> actions = EventsNamed(station.events, "action");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["mac"], kA);
    EXPECT_EQ(actions[0]["by"], "window");
    EXPECT_FALSE(actions[1].contains("mac")) << "scanned for a port with no unit yet";

    // The serial goes with its unit.
    station.bench.Unplug("eth2");
    ASSERT_TRUE(station.WaitPhase("eth2", PortPhase::Waiting));
    EXPECT_EQ(SerialOf(engine, "eth2"), "");
}

struct RefusalCase {
    const char* name;
    const char* serial;
    const char* port;
    const char* says;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SerialRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// eth1 holds a unit that passed as SN-0001; SN-0002 is scanned for eth2.
TEST_P(SerialRefusalTest, IsSaidOnTheTileAndInTheActionLine) {
    EngineHarness station({"eth1", "eth2", "eth3"});
    station.config.serial = SerialRule::Optional;
    station.config.serialPattern = "SN-[0-9]{4}";
    station::StationEngine& engine = station.Start();
    ASSERT_TRUE(engine.Scan("eth1", "SN-0001", "terminal").done);
    station.bench.Plug("eth1", {kA});
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    ASSERT_TRUE(engine.Scan("eth2", "SN-0002", "terminal").done);

    const station::ActionResult result = engine.Scan(GetParam().port, GetParam().serial, "api");

    EXPECT_FALSE(result.done);
    EXPECT_NE(result.text.find(GetParam().says), std::string::npos) << result.text;
    const Json action = EventsNamed(station.events, "action").back();
    EXPECT_FALSE(action.value("done", true));
    EXPECT_EQ(action.value("text", ""), result.text);
    for (const station::PortSnapshot& view : engine.Snapshot().ports) {
        if (view.port == GetParam().port) EXPECT_EQ(view.serialProblem, result.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryRule, SerialRefusalTest,
    ::testing::Values(RefusalCase{"NotThePattern", "SN-12", "eth3",
                                  "SN-12 does not match the serial pattern SN-[0-9]{4}"},
                      RefusalCase{"PartOfThePatternIsNotAWholeMatch", "XSN-1234", "eth3",
                                  "does not match"},
                      RefusalCase{"PassedWithAnotherUnit", "SN-0001", "eth3", "SN-0001 passed at "},
                      RefusalCase{"ScannedForAnotherPort", "SN-0002", "eth3",
                                  "SN-0002 was scanned for eth2 in this run"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(SerialNumberTest, APassedSerialIsNamedWithItsPortAndUnit) {
    EngineHarness station({"eth1", "eth2"});
    station.config.serial = SerialRule::Optional;
    station.config.passedSerials = {{"SN123", {kA, "eth2", "2027-01-04T10:31:07.120Z"}}};
    station::StationEngine& engine = station.Start();
    EXPECT_EQ(engine.Scan("eth1", "SN123", "window").text,
              "SN123 passed at 2027-01-04 10:31 on eth2 as 02:00:00:00:00:0a");
}

TEST(SerialNumberTest, RequiredHoldsTheUnitUntilItIsScannedAndNothingIsSentBefore) {
    EngineHarness station({"eth1"});
    station.config.serial = SerialRule::Required;
    station.bench.Plug("eth1", {kA});
    station::StationEngine& engine = station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::AwaitingSerial));
    ASSERT_TRUE(station.bench.WaitProbes(3));
    EXPECT_EQ(station.Phase("eth1"), "awaiting-serial");
    EXPECT_TRUE(station.bench.Sessions().empty());
    EXPECT_EQ(engine.Snapshot().ports[0].text, "scan the serial");

    ASSERT_TRUE(engine.Scan("eth1", "SN-7", "window").done);
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    EXPECT_EQ(station.bench.Sessions().size(), 1u);
    EXPECT_EQ(EventsNamed(station.events, "unit").back()["serial"], "SN-7");
}

TEST(SerialNumberTest, AStationWithoutSerialsRefusesAScan) {
    EngineHarness station({"eth1"});
    station::StationEngine& engine = station.Start();
    const station::ActionResult result = engine.Scan("eth1", "SN-1", "terminal");
    EXPECT_FALSE(result.done);
    EXPECT_NE(result.text.find("serial = off"), std::string::npos) << result.text;
}

// The one object the front-ends use: its actions are typed, and a port's name is only a name.
TEST(RunningStationTest, APortNamedStopIsRetriedAndTheStationGoesOn) {
    TempDir folder;
    ScriptedBench bench({"stop"});
    bench.Plug("stop", {kA, SessionGoes::Fails});
    station::StationChoices choices;
    choices.imagePath = folder.Write("UNIT.BIN", MakeImage(16 + 4 * 256, 3));
    const std::string password = folder.Write("password", ToBytes("secret\n"));
    ::chmod(password.c_str(), 0600);
    choices.passwordFile = password;
    choices.recordPath = folder.File("record.jsonl");
    choices.ports = {"stop"};
    choices.settings = QuickLink();
    choices.probeEvery = kQuickProbes;
    choices.serial = SerialRule::Optional;
    station::SetupProblem problem;
    const auto running = station::RunningStation::SetUp(choices, problem, bench.System());
    ASSERT_TRUE(running) << problem.text;
    EventLog first;
    EventLog second;
    running->Listen(first.Sink());
    running->Listen(second.Sink());
    running->Start();
    ASSERT_TRUE(WaitFor([&] { return running->Snapshot().ports[0].phase == PortPhase::Failed; }));

    EXPECT_TRUE(running->Act(station::StationAction::Retry("stop", "api 198.18.0.9")).done);
    EXPECT_TRUE(running->Act(station::StationAction::Serial("stop", "SN-1", "api")).done);
    ASSERT_TRUE(WaitFor([&] { return bench.Sessions().size() == 2; }));
    EXPECT_FALSE(running->Snapshot().stopping);
    EXPECT_FALSE(running->Ended());
    EXPECT_EQ(first.Events().size(), second.Events().size());  // every listener hears each
    running->Act(station::StationAction::Stop("window"));
    running->Wait();
    EXPECT_TRUE(running->Ended());
}

// A restart reads the serials that passed from the record: one is not given to another unit.
TEST(SerialNumberTest, ASerialThatPassedInAnEarlierRunIsRefusedForAnotherUnit) {
    TempDir folder;
    station::StationChoices choices;
    choices.imagePath = folder.Write("UNIT.BIN", MakeImage(16 + 4 * 256, 3));
    const std::string password = folder.Write("password", ToBytes("secret\n"));
    ::chmod(password.c_str(), 0600);
    choices.passwordFile = password;
    choices.recordPath = folder.File("record.jsonl");
    choices.ports = {"eth1"};
    choices.settings = QuickLink();
    choices.probeEvery = kQuickProbes;
    choices.serial = SerialRule::Required;
    {
        ScriptedBench earlier({"eth1"});
        earlier.Plug("eth1", {kA});
        station::SetupProblem problem;
        const auto running = station::RunningStation::SetUp(choices, problem, earlier.System());
        ASSERT_TRUE(running) << problem.text;
        running->Start();
        ASSERT_TRUE(running->Act(station::StationAction::Serial("eth1", "SN-9", "window")).done);
        ASSERT_TRUE(
            WaitFor([&] { return running->Snapshot().ports[0].phase == PortPhase::Passed; }));
    }
    ScriptedBench bench({"eth1"});
    bench.Plug("eth1", {kB});
    station::SetupProblem problem;
    const auto running = station::RunningStation::SetUp(choices, problem, bench.System());
    ASSERT_TRUE(running) << problem.text;
    running->Start();
    ASSERT_TRUE(
        WaitFor([&] { return running->Snapshot().ports[0].phase == PortPhase::AwaitingSerial; }));
    const station::ActionResult refused =
        running->Act(station::StationAction::Serial("eth1", "SN-9", "window"));
    EXPECT_FALSE(refused.done);
    EXPECT_NE(refused.text.find(std::string("SN-9 passed at ")), std::string::npos) << refused.text;
    EXPECT_NE(refused.text.find(std::string(" on eth1 as ") + kA), std::string::npos)
        << refused.text;
    EXPECT_TRUE(bench.Sessions().empty());

    choices.serialPattern = "SN-(";
    EXPECT_FALSE(station::RunningStation::SetUp(choices, problem, bench.System()));
    EXPECT_EQ(problem.kind, station::SetupProblem::Kind::Serial);
}

}  // namespace
}  // namespace zubrel::testing
