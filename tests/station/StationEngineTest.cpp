// The station's engine on a scripted bench (EngineHarness.h): which units it flashes, when it
// ends, and what it says about its record, each in well under a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "image/Sha256.h"
#include "station/EngineHarness.h"
#include "stationwindow/StationTexts.h"

namespace zubrel::testing {
namespace {

constexpr char kA[] = "02:00:00:00:00:0a";
constexpr char kB[] = "02:00:00:00:00:0b";
constexpr char kC[] = "02:00:00:00:00:0c";

// Where a unit that passed through eth1 goes next, and where it shows up again.
struct ComeBackCase {
    const char* name;
    std::string backOn;
    bool awayFirst;  // unplugged long enough for its port to forget it
    const char* shownAs;
};

void PrintTo(const ComeBackCase& c, std::ostream* out) { *out << c.name; }

class PassedUnitTest : public ::testing::TestWithParam<ComeBackCase> {};

TEST_P(PassedUnitTest, IsNotFlashedAgainAnywhere) {
    EngineHarness station({"eth1", "eth2"});
    station.bench.Plug("eth1", {kA});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed)) << station.Phase("eth1");

    station.bench.Unplug("eth1");
    if (GetParam().awayFirst) {
        ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Waiting));
    }
    station.bench.Plug(GetParam().backOn, {kA});
    ASSERT_TRUE(station.bench.WaitProbes(3));

    EXPECT_EQ(station.Phase(GetParam().backOn), GetParam().shownAs);
    EXPECT_EQ(station.bench.Sessions(), (std::vector<std::string>{"eth1 " + std::string(kA)}));
    EXPECT_EQ(station.Engine().Snapshot().passedEarlier,
              std::string(GetParam().shownAs) == "passed" ? 0 : 1);
    // A new unit in its place is flashed: the station did not just stop.
    station.bench.Plug(GetParam().backOn, {kB});
    ASSERT_TRUE(WaitFor([&] { return station.bench.Sessions().size() == 2; }));
    EXPECT_EQ(station.bench.Sessions().back(), GetParam().backOn + " " + kB);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PassedUnitTest,
    ::testing::Values(ComeBackCase{"MovedToAnotherPort", "eth2", false, "passed-earlier"},
                      // Its own reboot looks the same: still this port's passed unit.
                      ComeBackCase{"AwayTwoProbesAndBackOnItsPort", "eth1", true, "passed"},
                      ComeBackCase{"AwayTwoProbesAndBackOnAnotherPort", "eth2", true,
                                   "passed-earlier"}),
    [](const ::testing::TestParamInfo<ComeBackCase>& info) { return info.param.name; });

// --units N: the run ends once N units finished, and starts no further unit on the way.
struct UnitsCase {
    const char* name;
    int units;
    std::vector<SessionGoes> plugged;  // one unit per port, all there at the start
};

void PrintTo(const UnitsCase& c, std::ostream* out) { *out << c.name; }

class UnitsToFlashTest : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(UnitsToFlashTest, StartsThatManyUnitsAndEnds) {
    const std::vector<std::string> macs = {kA, kB, kC};
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < GetParam().plugged.size(); ++i) {
        ports.push_back("eth" + std::to_string(i + 1));
    }
    EngineHarness station(ports);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        station.bench.Plug(ports[i], {macs[i], GetParam().plugged[i]});
    }
    station.config.units = GetParam().units;
    station.Start();

    ASSERT_TRUE(WaitFor([&] { return station.Ended(); })) << "the run did not end";
    EXPECT_EQ(station.bench.Sessions().size(), static_cast<std::size_t>(GetParam().units));
    const station::StationSnapshot tally = station.Engine().Snapshot();
    EXPECT_EQ(tally.passed + tally.failed, GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnitsToFlashTest,
    ::testing::Values(UnitsCase{"OneOfTwo", 1, {SessionGoes::Passes, SessionGoes::Passes}},
                      UnitsCase{"TwoOfThreeOneFailing",
                                2,
                                {SessionGoes::Fails, SessionGoes::Passes, SessionGoes::Passes}}),
    [](const ::testing::TestParamInfo<UnitsCase>& info) { return info.param.name; });

// Writes to regular files beyond `bytes` fail while it lives (EFBIG), as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, oldSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*oldSignal_)(int) = nullptr;
};

TEST(StationRecordTest, ALineThatCannotBeWrittenIsSaidAndTheUnitStillShown) {
    TempDir folder;
    std::string why;
    const auto record = station::UnitRecord::Open(folder.File("record.jsonl"), "a test", why);
    ASSERT_TRUE(record) << why;
    EngineHarness station({"eth1"});
    station.bench.Plug("eth1", {kA});
    const FileSizeLimit full(0);
    station.Start(record.get());

    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed)) << station.Phase("eth1");
    EXPECT_TRUE(WaitFor([&] { return station.Engine().RecordFailed(); }, 1s))
        << "a record line was lost and nothing said so";
    // The phase changes before the unit's end line goes out: the line follows at once.
    const auto shown = [&] {
        for (const Json& event : station.events.Events()) {
            if (event.value("event", "") == "unit" && event.value("mac", "") == kA &&
                event.value("outcome", "") == "succeeded") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitFor(shown, 1s)) << "the unit's end did not reach the views";
}

// A line that must trace every unit: while the record cannot be written no new unit starts
// and its port says why, the unit already flashing finishes, and once the record is written
// again the waiting unit is flashed. Without the setting, units go on as before.
class RecordRequiredTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecordRequiredTest, NewUnitsWaitWhileTheRecordCannotBeWritten) {
    const bool required = GetParam();
    TempDir folder;
    std::string why;
    const auto record = station::UnitRecord::Open(folder.File("record.jsonl"), "a test", why);
    ASSERT_TRUE(record) << why;
    EngineHarness station({"eth1", "eth2"});
    station.config.recordRequired = required;
    station.bench.Plug("eth1", {kA});
    std::optional<FileSizeLimit> full(std::in_place, 0);
    station.Start(record.get());
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed)) << station.Phase("eth1");
    ASSERT_TRUE(station.Engine().RecordFailed());

    station.bench.Plug("eth2", {kB});
    ASSERT_TRUE(station.bench.WaitProbes(3));
    const auto eth2 = [&] { return station.Engine().Snapshot().ports[1]; };
    if (required) {
        EXPECT_EQ(station.bench.Sessions().size(), 1u) << "a unit started with the record failing";
        EXPECT_EQ(eth2().phase, PortPhase::Waiting);
        EXPECT_EQ(eth2().text, "record not writable: units wait");
    } else {
        EXPECT_TRUE(station.WaitPhase("eth2", PortPhase::Passed)) << station.Phase("eth2");
    }

    full.reset();
    EXPECT_TRUE(station.WaitPhase("eth2", PortPhase::Passed)) << station.Phase("eth2");
    EXPECT_EQ(station.bench.Sessions().size(), 2u);
    EXPECT_TRUE(WaitFor([&] { return !station.Engine().RecordFailed(); }));
}

INSTANTIATE_TEST_SUITE_P(Setting, RecordRequiredTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Required" : "NotRequired";
                         });

// Units refusing the login one after another point at the password setting, once; a unit
// that passes between them clears the count.
TEST(StationLoginTest, LoginsRefusedInARowDoubtThePasswordSettingOnce) {
    EngineHarness station({"eth1", "eth2", "eth3", "eth4"});
    station.config.passwordSource = "the password file /etc/zubrel32/password";
    station.bench.Plug("eth1", {kA, SessionGoes::RefusesLogin});
    station.bench.Plug("eth2", {kB, SessionGoes::RefusesLogin});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Failed));
    ASSERT_TRUE(station.WaitPhase("eth2", PortPhase::Failed));
    EXPECT_TRUE(station.Engine().Snapshot().warnings.empty()) << "two are no pattern yet";

    station.bench.Plug("eth3", {kC, SessionGoes::RefusesLogin});
    station.bench.Plug("eth4", {"02:00:5e:10:00:0d", SessionGoes::RefusesLogin});
    ASSERT_TRUE(station.WaitPhase("eth4", PortPhase::Failed));
    ASSERT_TRUE(station.WaitPhase("eth3", PortPhase::Failed));
    const std::vector<std::string> warnings = station.Engine().Snapshot().warnings;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Login error!!"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("/etc/zubrel32/password"), std::string::npos) << warnings[0];
    // The event goes out just after the phase changes.
    const auto said = [&] {
        int warnings = 0;
        for (const Json& event : station.events.Events()) {
            warnings += event.value("event", "") == "warning";
        }
        return warnings;
    };
    EXPECT_TRUE(WaitFor([&] { return said() > 0; }, 1s));
    EXPECT_EQ(said(), 1);
}

// The tally counts units: one that failed, was retried and passed is one passed unit, and two
// attempts.
TEST(StationTallyTest, AUnitRetriedAndPassedCountsOnceAsPassed) {
    EngineHarness station({"eth1"});
    station.bench.Plug("eth1", {kA, SessionGoes::Fails});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Failed));
    EXPECT_EQ(station.Engine().Snapshot().failed, 1);

    station.bench.Plug("eth1", {kA, SessionGoes::Passes});  // mended on the bench
    ASSERT_TRUE(station.Engine().Retry("eth1"));
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    const station::StationSnapshot tally = station.Engine().Snapshot();
    EXPECT_EQ(tally.passed, 1);
    EXPECT_EQ(tally.failed, 0);
    EXPECT_EQ(tally.attempts, 2);
    EXPECT_LT(tally.unitsPerHour, 0) << "no rate in the first minute";
}

TEST(StationAbortTest, EndsAHungSessionAtOnceAndWritesItInterrupted) {
    EngineHarness station({"eth1"});
    station.bench.Plug("eth1", {kA, SessionGoes::Hangs});
    station.Start();
    ASSERT_TRUE(WaitFor([&] { return !station.bench.Sessions().empty(); }));

    station.Engine().Abort();

    ASSERT_TRUE(WaitFor([&] { return station.Ended(); }, 2s)) << "the hung session held the run";
    std::string outcome;
    for (const Json& event : station.events.Events()) {
        if (event.value("event", "") == "unit") outcome = event.value("outcome", "");
    }
    EXPECT_EQ(outcome, "interrupted");
}

// The unit a session reaches is proved by the connection itself, not carried from the probe.
struct SwapCase {
    const char* name;
    bool another;  // a unit is plugged in the pause; else the port stays empty
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class LoginPauseSwapTest : public ::testing::TestWithParam<SwapCase> {};

TEST_P(LoginPauseSwapTest, TheUnitThatLeftIsNotCreditedAndTheOneThatCameIsFlashedAsItself) {
    EngineHarness station({"eth1"});
    station.config.settings.loginPause = 150ms;
    station.bench.Plug("eth1", {kA});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Flashing));
    if (GetParam().another) {
        station.bench.Swap("eth1", {kB});
        ASSERT_TRUE(WaitFor([&] { return station.Phase("eth1") == "passed"; }));
        EXPECT_EQ(station.bench.Sessions(), (std::vector<std::string>{"eth1 " + std::string(kB)}));
    } else {
        station.bench.Unplug("eth1");
        ASSERT_TRUE(WaitFor([&] {
            return station.Phase("eth1") == "waiting" && station.bench.Probes() > 3;
        }));
        EXPECT_TRUE(station.bench.Sessions().empty());
    }
    for (const Json& event : station.events.Events()) {
        const std::string kind = event.value("event", "");
        if (kind == "unit-start" || kind == "unit") {
            EXPECT_NE(event.value("mac", ""), kA) << "the unit that left was credited: " << event;
        }
    }
    // Back, it is a unit never flashed: flashed, once.
    station.bench.Swap("eth1", {kA});
    ASSERT_TRUE(WaitFor([&] {
        const auto sessions = station.bench.Sessions();
        return std::count(sessions.begin(), sessions.end(), "eth1 " + std::string(kA)) == 1;
    })) << "the unit that left is not flashed when it comes back";
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    const auto snapshot = station.Engine().Snapshot();
    EXPECT_EQ(snapshot.passed, GetParam().another ? 2 : 1);
    EXPECT_EQ(snapshot.attempts, GetParam().another ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Swaps, LoginPauseSwapTest,
                         ::testing::Values(SwapCase{"AnotherUnitPluggedInThePause", true},
                                           SwapCase{"PulledInThePause", false}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                             return info.param.name;
                         });

TEST(CableOutTest, AFlashingPortWithoutItsCableSaysSoAtOnceAndItsSessionWaits) {
    EngineHarness station({"eth1"});
    station.bench.Plug("eth1", {kA, SessionGoes::Hangs});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Flashing));
    station.bench.SetLink("eth1", false);

    ASSERT_TRUE(WaitFor([&] { return !station.Engine().Snapshot().ports[0].link; }));
    const auto port = station.Engine().Snapshot().ports[0];
    EXPECT_EQ(station::PhaseName(port.phase), std::string("flashing"));
    EXPECT_EQ(port.text, "cable out: the session waits up to 5 s for it");
    bool said = false;
    for (const Json& event : station.events.Events()) {
        said = said || (event.value("event", "") == "port" && event.value("link", true) == false &&
                        event.value("state", "") == "flashing");
    }
    EXPECT_TRUE(said) << "no port event with \"link\": false";
    station.bench.SetLink("eth1", true);
    EXPECT_TRUE(WaitFor([&] { return station.Engine().Snapshot().ports[0].link; }));
}

// Every operator's action is a line of the record, with who asked; a stop asked again is one.
TEST(ActionAuditTest, RetryAndStopAreRecordedWithWhoAskedOnce) {
    EngineHarness station({"eth1"});
    station.bench.Plug("eth1", {kA, SessionGoes::Fails});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Failed));
    EXPECT_FALSE(station.Engine().Retry("eth9", "api"));
    EXPECT_TRUE(station.Engine().Retry("eth1", "terminal"));
    station.Engine().Stop("window");
    station.Engine().Stop("window");
    ASSERT_TRUE(WaitFor([&] { return station.Ended(); }));

    std::vector<std::string> actions;
    for (const Json& event : station.events.Events()) {
        if (event.value("event", "") != "action") continue;
        actions.push_back(event.value("action", "") + " " + event.value("interface", "-") + " " +
                          event.value("by", "") + " " + (event.value("done", false) ? "1" : "0"));
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"retry eth9 api 0", "retry eth1 terminal 1",
                                                 "stop - window 1"}));
}

// Drained, the station finishes the units on the fixtures and starts none until resumed; the state
// outlives a restart through its file.
TEST(DrainTest, RunningUnitsFinishNoNewOneStartsAndResumeTakesThemAgain) {
    TempDir folder;
    EngineHarness station({"eth1", "eth2"});
    station.config.drainFile = folder.File("drained");
    station.config.settings.loginPause = 100ms;
    station.bench.Plug("eth1", {kA});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Flashing));
    std::string why;
    EXPECT_TRUE(station.Engine().Drain("api 198.18.0.9", why)) << why;
    EXPECT_EQ(station.Engine().Snapshot().pause, "draining");
    EXPECT_EQ(station.Engine().Snapshot().ports[1].text, "paused: finishing");
    station.bench.Plug("eth2", {kB});
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    ASSERT_TRUE(station.bench.WaitProbes(3));
    EXPECT_EQ(station.Engine().Snapshot().pause, "drained");
    EXPECT_EQ(station.Phase("eth2"), "waiting");
    EXPECT_EQ(station.Engine().Snapshot().ports[1].text, "paused");
    EXPECT_EQ(station.bench.Sessions(), (std::vector<std::string>{"eth1 " + std::string(kA)}));
    EXPECT_TRUE(std::filesystem::exists(folder.File("drained")));

    EXPECT_TRUE(station.Engine().Resume("api 198.18.0.9", why)) << why;
    EXPECT_TRUE(station.WaitPhase("eth2", PortPhase::Passed));
    EXPECT_EQ(station.Engine().Snapshot().pause, "");
    EXPECT_FALSE(std::filesystem::exists(folder.File("drained")));
}

// A reload between units: the session running finishes with the image it started with, every unit
// after takes the new one; a port no longer named goes once its unit is done, a new one is watched.
TEST(ReloadTest, RunningSessionsKeepTheirImageAndTheNextUnitsTakeTheNewOne) {
    EngineHarness station({"eth1", "eth2"});
    station.config.settings.loginPause = 150ms;
    station.bench.AddPort("eth3");
    station.bench.Plug("eth1", {kA});
    station.Start();
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Flashing));

    const std::vector<std::uint8_t> bytes = MakeImage(16 + 256 * station.bench.blocks, 77);
    auto image = std::make_shared<image::ImageState>();
    image->Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    station::StationReload reload;
    reload.image = image;
    reload.imageName = "NEW.BIN";
    reload.sha256 = std::string(64, 'b');
    for (const BroadcastInterface& port : station.bench.Ports()) {
        if (port.name != "eth2") reload.ports.push_back(port);
    }
    station.Engine().Reload(reload, "api 198.18.0.9");
    station.bench.Plug("eth3", {kB});
    ASSERT_TRUE(station.WaitPhase("eth3", PortPhase::Passed)) << station.Phase("eth3");
    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));

    std::map<std::string, std::string> imageOf;
    bool reloaded = false;
    for (const Json& event : station.events.Events()) {
        if (event.value("event", "") == "unit") {
            imageOf[event.value("mac", "")] = event.value("image", "");
        }
        reloaded = reloaded || (event.value("action", "") == "reload" &&
                                event["ports_retired"] == Json::array({"eth2"}) &&
                                event["ports_added"] == Json::array({"eth3"}));
    }
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(imageOf[kA], "UNIT.BIN") << "the session running kept its image";
    EXPECT_EQ(imageOf[kB], "NEW.BIN");
    const auto snapshot = station.Engine().Snapshot();
    EXPECT_EQ(snapshot.imageSha256, std::string(64, 'b'));
    EXPECT_FALSE(snapshot.reloadedAt.empty());
    ASSERT_TRUE(WaitFor([&] { return station.Engine().Snapshot().ports.size() == 2; }));
    EXPECT_EQ(station.Engine().Snapshot().ports[1].port, "eth3");
}

// The config file changed on disk and not yet reloaded is said, and no longer once it is back.
TEST(ConfigDriftTest, AConfigFileChangedOnDiskIsSaidUntilItMatchesAgain) {
    TempDir folder;
    const std::string path = folder.File("line3.conf");
    std::ofstream(path) << "image = \"UNIT.BIN\"\n";
    EngineHarness station({"eth1"});
    station.config.configPath = path;
    station.config.configSha256 = image::FileSha256Hex(path).value_or("");
    station.Start();
    ASSERT_TRUE(station.bench.WaitProbes(2));
    EXPECT_EQ(station.Engine().Snapshot().configChangedSince, "");

    std::ofstream(path) << "image = \"NEW.BIN\"\n";
    ASSERT_TRUE(WaitFor([&] { return !station.Engine().Snapshot().configChangedSince.empty(); }));
    const std::string said =
        stationwindow::DescribeTally(station.Engine().Snapshot()).settings;
    EXPECT_EQ(said.rfind("settings changed on disk since ", 0), 0u) << said;
    EXPECT_NE(said.find(" UTC: restart or reload to use them"), std::string::npos) << said;

    std::ofstream(path) << "image = \"UNIT.BIN\"\n";
    EXPECT_TRUE(WaitFor([&] { return station.Engine().Snapshot().configChangedSince.empty(); }));
}

// Linux binds a session by the port's name, Windows by its index: a port that comes back with
// another index and address must be reached through what it is now.
TEST(PortReturnTest, TheSessionIsBoundToThePortsIndexAndAddressAsTheyAreNow) {
    EngineHarness station({"eth1"});
    station.Start();
    ASSERT_TRUE(station.bench.WaitProbes(1));
    station.bench.Renumber("eth1", 41, "198.18.0.41");
    ASSERT_TRUE(station.bench.WaitProbes(1));
    station.bench.Plug("eth1", {kA});

    ASSERT_TRUE(station.WaitPhase("eth1", PortPhase::Passed));
    EXPECT_EQ(station.bench.BoundTo("eth1").index, 41u);
    EXPECT_EQ(station.bench.BoundTo("eth1").address, "198.18.0.41");
}

// The one setup every front-end calls, on a record that an earlier run wrote.
class SetUpStationTest : public ::testing::Test {
protected:
    SetUpStationTest() {
        choices.imagePath = folder.Write("UNIT.BIN", MakeImage(16 + 4 * 256, 3));
        const std::string password = folder.Write("password", ToBytes("secret\n"));
        ::chmod(password.c_str(), 0600);
        choices.passwordFile = password;
        choices.recordPath = folder.File("record.jsonl");
        choices.settings = QuickLink();
        choices.sessionSilence = 5s;
        choices.probeEvery = kQuickProbes;
    }

    // A run on the same record before this one, whose unit on eth1 ended `ends`.
    void FlashInAnEarlierRun(BenchUnit unit, PortPhase ends) {
        ScriptedBench earlier({"eth1"});
        earlier.Plug("eth1", std::move(unit));
        const auto station = MakeStation(earlier);
        ASSERT_TRUE(station);
        const EngineRun run(station->Engine());
        ASSERT_TRUE(WaitPhase(station->Engine(), "eth1", ends));
    }

    std::unique_ptr<station::Station> MakeStation(ScriptedBench& bench) {
        station::SetupProblem problem;
        auto made = station::SetUpStation(choices, events.Sink(), problem, bench.System());
        EXPECT_TRUE(made) << problem.text;
        return made;
    }

    TempDir folder;
    station::StationChoices choices;
    EventLog events;
};

TEST_F(SetUpStationTest, AUnitThatPassedInAnEarlierRunIsPassedEarlierAndRetryFlashesIt) {
    choices.ports = {"eth1"};
    ASSERT_NO_FATAL_FAILURE(FlashInAnEarlierRun({kA, SessionGoes::Passes}, PortPhase::Passed));

    ScriptedBench bench({"eth1"});
    bench.Plug("eth1", {kA});
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const EngineRun run(station->Engine());
    ASSERT_TRUE(bench.WaitProbes(3));

    EXPECT_EQ(PhaseOf(station->Engine(), "eth1"), "passed-earlier");
    EXPECT_TRUE(bench.Sessions().empty()) << bench.Sessions().front();
    const auto snapshot = station->Engine().Snapshot();
    EXPECT_NE(snapshot.ports[0].text.find("passed earlier at "), std::string::npos)
        << snapshot.ports[0].text;
    EXPECT_EQ(snapshot.passedEarlier, 1);
    EXPECT_EQ(snapshot.passed, 0);
    std::ifstream record(station->RecordPath());
    std::string lines((std::istreambuf_iterator<char>(record)), {});
    EXPECT_NE(lines.find("\"event\":\"passed-earlier\""), std::string::npos) << lines;

    ASSERT_TRUE(station->Engine().Retry("eth1"));
    EXPECT_TRUE(WaitFor([&] { return bench.Sessions().size() == 1; })) << "Retry flashed nothing";
    EXPECT_TRUE(WaitPhase(station->Engine(), "eth1", PortPhase::Passed));
}

// A line pinned to an image, and an after-unit command that cannot run, refuse the start.
TEST_F(SetUpStationTest, APinnedImageThatDiffersOrAnAfterUnitCommandThatCannotRunRefusesTheStart) {
    choices.ports = {"eth1"};
    ScriptedBench bench({"eth1"});
    station::SetupProblem problem;
    choices.imageSha256 = std::string(64, 'A');
    EXPECT_FALSE(station::SetUpStation(choices, events.Sink(), problem, bench.System()));
    EXPECT_EQ(problem.kind, station::SetupProblem::Kind::Image);
    EXPECT_NE(problem.text.find("the image on disk is not the one this line is pinned to"),
              std::string::npos)
        << problem.text;
    EXPECT_NE(problem.text.find(std::string(64, 'a')), std::string::npos) << problem.text;

    choices.imageSha256.clear();
    choices.afterUnit = "label.sh --printer 'line 3";
    EXPECT_FALSE(station::SetUpStation(choices, events.Sink(), problem, bench.System()));
    EXPECT_EQ(problem.kind, station::SetupProblem::Kind::AfterUnit);
    EXPECT_NE(problem.text.find("is not closed"), std::string::npos) << problem.text;
    choices.afterUnit = "label.sh";
    EXPECT_FALSE(station::SetUpStation(choices, events.Sink(), problem, bench.System()));
    EXPECT_NE(problem.text.find("not an absolute path"), std::string::npos) << problem.text;
}

TEST_F(SetUpStationTest, AStationDrainedBeforeARestartStaysDrained) {
    choices.ports = {"eth1"};
    std::ofstream(folder.File("drained")) << "paused by api at 2027-01-05T02:00:00.000Z\n";
    ScriptedBench bench({"eth1"});
    bench.Plug("eth1", {kA});
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const EngineRun run(station->Engine());
    ASSERT_TRUE(bench.WaitProbes(3));
    EXPECT_EQ(station->Engine().Snapshot().pause, "drained");
    EXPECT_TRUE(bench.Sessions().empty());
    std::string why;
    EXPECT_TRUE(station->Engine().Resume("terminal", why)) << why;
    EXPECT_TRUE(WaitFor([&] { return bench.Sessions().size() == 1; }));
}

// A reload that fails a check, or asks for what needs a restart, changes nothing.
TEST_F(SetUpStationTest, AReloadThatFailsACheckKeepsTheRunningSettings) {
    choices.ports = {"eth1"};
    ScriptedBench bench({"eth1"});
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const std::string running = station->Engine().Snapshot().imageSha256;
    station::SetupProblem problem;
    struct Case {
        const char* what;
        std::function<void(station::StationChoices&)> change;
        station::SetupProblem::Kind kind;
    };
    const Case cases[] = {
        {"another pin", [](auto& c) { c.imageSha256 = std::string(64, 'c'); },
         station::SetupProblem::Kind::Image},
        {"no such image", [&](auto& c) { c.imagePath = folder.File("missing.BIN"); },
         station::SetupProblem::Kind::Image},
        {"no such port", [](auto& c) { c.ports = {"eth7"}; }, station::SetupProblem::Kind::Port},
        {"listen", [](auto& c) { c.listen = "127.0.0.1:8099"; },
         station::SetupProblem::Kind::NeedsRestart},
        {"record", [&](auto& c) { c.recordPath = folder.File("other.jsonl"); },
         station::SetupProblem::Kind::NeedsRestart},
        {"record-required", [](auto& c) { c.recordRequired = true; },
         station::SetupProblem::Kind::NeedsRestart},
    };
    for (const Case& c : cases) {
        station::StationChoices changed = choices;
        c.change(changed);
        EXPECT_FALSE(station::ReloadStation(*station, changed, "test", problem, bench.System()))
            << c.what;
        EXPECT_EQ(problem.kind, c.kind) << c.what << ": " << problem.text;
        EXPECT_EQ(station->Engine().Snapshot().imageSha256, running) << c.what;
    }
    choices.imagePath = folder.Write("NEW.BIN", MakeImage(16 + 4 * 256, 8));
    EXPECT_TRUE(station::ReloadStation(*station, choices, "test", problem, bench.System()))
        << problem.text;
    EXPECT_NE(station->Engine().Snapshot().imageSha256, running);
    EXPECT_EQ(station->Engine().Snapshot().imageName, "NEW.BIN");
}

// A reload reads the record's days as the start does: a unit that took the new image the day
// before is not flashed again.
TEST_F(SetUpStationTest, AReloadReadsTheRecordsDaysForTheNewImage) {
    choices.ports = {"eth1"};
    const std::string today = station::UtcDate();
    choices.recordPath = folder.File("station-" + today + ".jsonl");
    const std::string next = folder.Write("NEW.BIN", MakeImage(16 + 4 * 256, 8));
    image::ImageState loaded;
    const std::string sha256 = image::LoadImageFile(next, loaded).sha256;
    std::ofstream(folder.File("station-" + station::DayBefore(today, 1) + ".jsonl"))
        << Json{{"event", "unit"},
                {"interface", "eth1"},
                {"mac", kA},
                {"sha256", sha256},
                {"outcome", "succeeded"},
                {"ended", station::DayBefore(today, 1) + "T22:00:00.000Z"}}
               .dump()
        << "\n";
    ScriptedBench bench({"eth1"});
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const EngineRun run(station->Engine());
    choices.imagePath = next;
    station::SetupProblem problem;
    ASSERT_TRUE(station::ReloadStation(*station, choices, "test", problem, bench.System()))
        << problem.text;

    bench.Plug("eth1", {kA});
    ASSERT_TRUE(bench.WaitProbes(3));
    EXPECT_TRUE(bench.Sessions().empty()) << "a unit that took the image the day before";
    EXPECT_EQ(PhaseOf(station->Engine(), "eth1"), "passed-earlier");
}

// A failure is read back from the record as a pass is: no second session without Retry.
TEST_F(SetUpStationTest, AUnitThatFailedInAnEarlierRunStaysFailedUntilRetry) {
    choices.ports = {"eth1"};
    ASSERT_NO_FATAL_FAILURE(FlashInAnEarlierRun({kA, SessionGoes::Fails}, PortPhase::Failed));

    ScriptedBench bench({"eth1"});
    bench.Plug("eth1", {kA});
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const EngineRun run(station->Engine());
    ASSERT_TRUE(bench.WaitProbes(3));

    EXPECT_EQ(PhaseOf(station->Engine(), "eth1"), "failed");
    EXPECT_TRUE(bench.Sessions().empty()) << bench.Sessions().front();
    EXPECT_NE(station->Engine().Snapshot().ports[0].text.find("Incorrect ROM"), std::string::npos);
    ASSERT_TRUE(station->Engine().Retry("eth1"));
    EXPECT_TRUE(WaitFor([&] { return bench.Sessions().size() == 1; })) << "Retry flashed nothing";
}

// A port the system does not have yet: refused at start, or, as the service asks, waited for
// as a gone port and flashed through once it is there.
TEST_F(SetUpStationTest, APortNotThereYetIsRefusedOrWaitedFor) {
    ScriptedBench bench({"eth1"});
    choices.ports = {"eth1", "eth2"};
    station::SetupProblem problem;
    EXPECT_FALSE(station::SetUpStation(choices, events.Sink(), problem, bench.System()));
    EXPECT_EQ(problem.kind, station::SetupProblem::Kind::Port);
    EXPECT_NE(problem.text.find("eth2"), std::string::npos) << problem.text;

    choices.waitForPorts = true;
    const auto station = MakeStation(bench);
    ASSERT_TRUE(station);
    const EngineRun run(station->Engine());
    ASSERT_TRUE(WaitPhase(station->Engine(), "eth2", PortPhase::Gone));
    bench.AddPort("eth2");
    bench.Plug("eth2", {kA});
    EXPECT_TRUE(WaitFor(
        [&] { return bench.Sessions() == std::vector<std::string>{"eth2 " + std::string(kA)}; }));
    EXPECT_TRUE(WaitPhase(station->Engine(), "eth2", PortPhase::Passed));
}

}  // namespace
}  // namespace zubrel::testing
