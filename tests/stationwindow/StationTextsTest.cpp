// What a tile and the tally say of the engine's snapshot, and the tiles' colours.
#include <gtest/gtest.h>

#include "stationwindow/StationTexts.h"

namespace {

using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;
using zubrel::stationwindow::ColourRole;
using zubrel::stationwindow::ColoursOf;
using zubrel::stationwindow::ContrastRatio;
using zubrel::stationwindow::DescribePort;
using zubrel::stationwindow::DescribeTally;

// One row of the table below: the snapshot handed to DescribePort, and the texts, colour,
// percentage and Retry flag expected back. The name becomes the end of the test's own name, so it
// must be unique and hold only letters, digits and underscores. A percent of -1 means no progress
// is shown, as in the rows that are not flashing.
struct TileCase {
    const char* name;
    PortSnapshot port;
    const char* state;
    const char* detail;
    const char* mac;
    ColourRole role;
    int percent;
    bool canRetry;
};

// Gives each snapshot the same port, address and payload, so a row spells out only what differs.
// With 4096 bytes the percentages are easy to follow: 1024 accepted is 1024 * 100 / 4096 = 25. A
// block of -1 stands for no block, as while logging in.
PortSnapshot Port(PortPhase phase, const char* text, std::int32_t accepted = 0, int block = -1) {
    PortSnapshot port;
    port.port = "eth2";
    port.phase = phase;
    port.mac = "02:00:5e:00:00:07";
    port.text = text;
    port.acceptedBytes = accepted;
    port.payloadBytes = 4096;
    port.blockAddress = block;
    return port;
}

// Takes the snapshot by value and returns the changed copy, so it can wrap a Port(...) call inside
// a row.
PortSnapshot Unlinked(PortSnapshot port) {
    port.link = false;
    return port;
}

class TileTexts : public ::testing::TestWithParam<TileCase> {};

TEST_P(TileTexts, sayTheStateInWordsAndColour) {
    const TileCase& c = GetParam();
    const auto tile = DescribePort(c.port);
    // No row carries a port name, since Port() gives them all the same one.
    EXPECT_EQ(tile.port, "eth2");
    EXPECT_EQ(tile.state, c.state);
    EXPECT_EQ(tile.detail, c.detail);
    EXPECT_EQ(tile.mac, c.mac);
    EXPECT_EQ(tile.role, c.role);
    EXPECT_EQ(tile.percent, c.percent);
    EXPECT_EQ(tile.canRetry, c.canRetry);
}

// The rows pin where the detail comes from. With no block and no bytes, loggingIn reads "logging
// in" at 0 percent; flashing reads its block. cableOut has the same block and bytes but no link,
// so its text wins over the block while the 25 percent and the Flashing colour stay. Retry is
// expected in two rows, failed and passedEarlier.
INSTANTIATE_TEST_SUITE_P(
    EveryPhase, TileTexts,
    ::testing::Values(
        // A unit that left leaves no address behind on a waiting tile.
        TileCase{"waiting", Port(PortPhase::Waiting, ""), "WAITING", "plug a unit", "",
                 ColourRole::Waiting, -1, false},
        TileCase{"loggingIn", Port(PortPhase::Flashing, "Waiting for Login..."), "FLASHING",
                 "logging in", "02:00:5e:00:00:07", ColourRole::Flashing, 0, false},
        TileCase{"flashing", Port(PortPhase::Flashing, "", 1024, 0x1A00), "FLASHING",
                 "block 0x1A00", "02:00:5e:00:00:07", ColourRole::Flashing, 25, false},
        TileCase{"passed", Port(PortPhase::Passed, "remove the unit", 4096), "PASSED",
                 "remove the unit", "02:00:5e:00:00:07", ColourRole::Passed, -1, false},
        TileCase{"failed", Port(PortPhase::Failed, "Programming Failed at block 3"), "FAILED",
                 "Programming Failed at block 3", "02:00:5e:00:00:07", ColourRole::Failed, -1,
                 true},
        TileCase{"refused", Port(PortPhase::Refused, "2 units answer through this port"), "REFUSED",
                 "2 units answer through this port", "02:00:5e:00:00:07", ColourRole::Refused, -1,
                 false},
        // Neutral, never red: nothing is wrong while a unit's address is confirmed.
        TileCase{"identifying", Port(PortPhase::Identifying, "identifying: confirming"), "FOUND",
                 "identifying: confirming", "02:00:5e:00:00:07", ColourRole::Waiting, -1, false},
        TileCase{"passedEarlier",
                 Port(PortPhase::PassedEarlier, "passed earlier at 2027-01-04 22:31 UTC on eth1"),
                 "EARLIER", "passed earlier at 2027-01-04 22:31 UTC on eth1", "02:00:5e:00:00:07",
                 ColourRole::PassedEarlier, -1, true},
        TileCase{"cableOut",
                 Unlinked(Port(PortPhase::Flashing, "cable out: the session waits up to 60 s for it",
                               1024, 0x1A00)),
                 "FLASHING", "cable out: the session waits up to 60 s for it", "02:00:5e:00:00:07",
                 ColourRole::Flashing, 25, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised suite is registered as EveryPhase/TileTexts, so this plain test can share its
// name.
TEST(TileTexts, showHowLongTheLastUnitTook) {
    PortSnapshot port = Port(PortPhase::Passed, "remove the unit");
    EXPECT_EQ(DescribePort(port).lastUnit, "");
    // Rounded to one decimal, not cut: 41.26 gives 41.3.
    port.lastUnitSeconds = 41.26;
    EXPECT_EQ(DescribePort(port).lastUnit, "last unit 41.3 s");
}

TEST(TallyTexts, countUnitsRateAndTimeRunning) {
    zubrel::station::StationSnapshot snapshot;
    snapshot.passed = 12;
    snapshot.failed = 1;
    snapshot.unitsPerHour = 38.04;
    // 4752.7 seconds: 1 hour, 19 minutes and 12 seconds, the fraction dropped and not rounded up
    // to 13.
    snapshot.secondsRunning = 3600 + 19 * 60 + 12.7;
    // Described once, before any stop, warning or record problem is set. The later checks on tally
    // itself read this first description; the others describe the changed snapshot anew.
    auto tally = DescribeTally(snapshot);
    EXPECT_EQ(tally.passed, "Passed 12");
    EXPECT_EQ(tally.failed, "Failed 1");
    EXPECT_EQ(tally.perHour, "38.0 units/hour");
    EXPECT_EQ(tally.running, "Running 1:19:12");
    EXPECT_EQ(tally.stopping, "");
    EXPECT_EQ(tally.passedEarlier, "");
    snapshot.passedEarlier = 2;
    EXPECT_EQ(DescribeTally(snapshot).passedEarlier, "Passed earlier 2");
    snapshot.stopping = true;
    EXPECT_NE(DescribeTally(snapshot).stopping, "");
    // A negative rate stands for one not known yet and must show as dashes, not as a number.
    snapshot.unitsPerHour = -1;  // the first minute
    EXPECT_EQ(DescribeTally(snapshot).perHour, "-- units/hour");
    EXPECT_EQ(tally.record, "");
    EXPECT_EQ(tally.warning, "");
    snapshot.warnings = {"3 units in a row refused the login"};
    EXPECT_EQ(DescribeTally(snapshot).warning, "3 units in a row refused the login");
    // Cleared so that no warning is in the snapshot when the record problem is described.
    snapshot.warnings.clear();
    snapshot.recordProblem = "cannot write the record r.jsonl: No space left on device";
    snapshot.recordLinesKept = 3;
    EXPECT_EQ(DescribeTally(snapshot).record,
              "cannot write the record r.jsonl: No space left on device; 3 line(s) kept to write "
              "once it can be");
}

// Passed and failed must differ in brightness, not in hue alone, and every tile's text must read
// well on its colour.
TEST(TileColours, passedAndFailedDifferInBrightnessAndEveryTextReads) {
    EXPECT_GE(ContrastRatio(ColoursOf(ColourRole::Passed).background,
                            ColoursOf(ColourRole::Failed).background),
              4.5);
    EXPECT_GE(ContrastRatio(ColoursOf(ColourRole::Flashing).background,
                            ColoursOf(ColourRole::Passed).background),
              3.0);
    // Passed earlier is no green: the operator must not take it for this port's pass.
    EXPECT_NE(ColoursOf(ColourRole::PassedEarlier).background,
              ColoursOf(ColourRole::Passed).background);
    // The roles are listed by hand, so a new ColourRole is checked only once it is added here.
    for (ColourRole role : {ColourRole::Waiting, ColourRole::Flashing, ColourRole::Passed,
                            ColourRole::Failed, ColourRole::Refused, ColourRole::PassedEarlier}) {
        const auto colours = ColoursOf(role);
        EXPECT_GE(ContrastRatio(colours.background, colours.text), 4.5)
            << "role " << static_cast<int>(role);
    }
    // Checks the measure itself: white against black is (1 + 0.05) / (0 + 0.05) = 21, the greatest
    // ratio there is.
    EXPECT_NEAR(ContrastRatio(0xFFFFFF, 0x000000), 21.0, 0.01);
}

}  // namespace
