// The station's terminal view as lines: it fits the terminal whatever its size and the number of
// ports, and answers what is typed on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "StationSnapshots.h"
#include "cli/StationScreen.h"

namespace zubrel::cli {
namespace {

using station::PortPhase;
using testing::kLongReason;
using testing::SnapshotOfPorts;

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

bool HasWord(const std::string& line, const std::string& word) {
    const std::vector<std::string> words = Words(line);
    return std::find(words.begin(), words.end(), word) != words.end();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

const char* StateOf(PortPhase phase) {
    switch (phase) {
        case PortPhase::Waiting:
            return "WAITING";
        case PortPhase::Flashing:
            return "FLASHING";
        case PortPhase::Passed:
            return "PASSED";
        case PortPhase::Failed:
            return "FAILED";
        case PortPhase::Refused:
            return "REFUSED";
        case PortPhase::Gone:
            return "GONE";
    }
    return "";
}

struct SizeCase {
    int ports;
    TerminalSize size;
};

class StationScreenFits : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StationScreenFits, everyPortsNameAndStateInTheTerminalsColumnsAndRows) {
    const SizeCase& c = GetParam();
    station::StationSnapshot snapshot = SnapshotOfPorts(c.ports);
    FootLine foot;
    foot.canType = true;
    const std::vector<std::string> lines = LayOutStation(snapshot, foot, c.size);
    const std::string all = Joined(lines);

    EXPECT_LE(static_cast<int>(lines.size()), c.size.rows) << all;
    for (const std::string& line : lines) {
        EXPECT_LE(DisplayWidth(line), c.size.columns) << line;
    }
    const bool portPerLine = c.ports <= c.size.rows - 2;
    for (const station::PortSnapshot& port : snapshot.ports) {
        const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return HasWord(line, port.port);
        });
        ASSERT_NE(named, lines.end()) << port.port << " missing from\n" << all;
        EXPECT_NE(all.find(StateOf(port.phase)), std::string::npos) << all;
        if (portPerLine) {
            EXPECT_TRUE(HasWord(*named, StateOf(port.phase))) << *named;
        }
    }
    const std::string& tally = lines[lines.size() - 2];
    if (c.size.columns >= 80) {
        EXPECT_EQ(tally, "Passed 12  Failed 1  38.0 units/hour  Running 0:19:12");
    } else {
        EXPECT_EQ(tally, "Passed 12 Failed 1 38.0/h 0:19:12");
    }
}

INSTANTIATE_TEST_SUITE_P(OneToThirtyTwoPorts, StationScreenFits,
                         ::testing::Values(SizeCase{1, {80, 24}}, SizeCase{8, {80, 24}},
                                           SizeCase{32, {80, 24}}, SizeCase{1, {40, 10}},
                                           SizeCase{8, {40, 10}}, SizeCase{32, {40, 10}},
                                           SizeCase{1, {200, 60}}, SizeCase{8, {200, 60}},
                                           SizeCase{32, {200, 60}}, SizeCase{32, {132, 12}}),
                         [](const auto& info) {
                             return std::to_string(info.param.ports) + "Ports" +
                                    std::to_string(info.param.size.columns) + "x" +
                                    std::to_string(info.param.size.rows);
                         });

// On a terminal too small for every name, what fits is shown and the rest counted.
TEST(StationScreenTest, aTinyTerminalGetsNoMoreThanItHolds) {
    for (const TerminalSize size : {TerminalSize{1, 1}, TerminalSize{12, 3}, TerminalSize{20, 2},
                                    TerminalSize{30, 5}, TerminalSize{0, 0}}) {
        const std::vector<std::string> lines = LayOutStation(SnapshotOfPorts(32), {}, size);
        EXPECT_LE(static_cast<int>(lines.size()), std::max(1, size.rows));
        for (const std::string& line : lines) {
            EXPECT_LE(DisplayWidth(line), std::max(1, size.columns)) << line;
        }
    }
    const std::string all = Joined(LayOutStation(SnapshotOfPorts(32), {}, {30, 5}));
    EXPECT_NE(all.find("more"), std::string::npos) << all;
    EXPECT_NE(all.find("FAILED eth2"), std::string::npos) << all;
}

// Listed by phase, every port is under its phase's word, a phase the list had no word for
// (a unit waiting for its serial) too.
TEST(StationScreenTest, portsListedByPhaseLeaveNoneOut) {
    station::StationSnapshot snapshot = SnapshotOfPorts(32);
    snapshot.ports[4].phase = station::PortPhase::AwaitingSerial;
    snapshot.ports[10].phase = station::PortPhase::AwaitingSerial;
    const std::string all = Joined(LayOutStation(snapshot, {}, {60, 8}));
    EXPECT_NE(all.find("SCAN eth4"), std::string::npos) << all;
    std::set<std::string> words;
    std::istringstream split(all);
    for (std::string word; split >> word;) words.insert(word);
    for (int port = 0; port < 32; ++port) {
        EXPECT_EQ(words.count("eth" + std::to_string(port)), 1u) << port << "\n" << all;
    }
}

// 32 ports on 80x24 share lines, and every failed, refused or gone one gets a line with its text;
// with fewer rows the failed units' texts come first and the rest are named.
TEST(StationScreenTest, manyPortsShareLinesAndTheFailedOnesKeepTheirText) {
    const auto withText = [](const std::vector<std::string>& lines, const std::string& port,
                             const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return HasWord(line, port) && line.find(text) != std::string::npos;
        });
    };
    const station::StationSnapshot snapshot = SnapshotOfPorts(32);
    const std::vector<std::string> lines = LayOutStation(snapshot, {}, {80, 24});
    for (const station::PortSnapshot& port : snapshot.ports) {
        if (port.text.empty()) continue;
        EXPECT_TRUE(withText(lines, port.port, port.text.substr(0, 20))) << port.port << " in\n"
                                                                         << Joined(lines);
    }

    const std::vector<std::string> fewer = LayOutStation(snapshot, {}, {132, 12});
    for (const std::string failed : {"eth2", "eth8", "eth14", "eth20", "eth26"}) {
        EXPECT_TRUE(withText(fewer, failed, "Incorrect ROM for this product!!"))
            << failed << " in\n"
            << Joined(fewer);
    }
    EXPECT_NE(Joined(fewer).find("+10 more: eth3 eth9 eth15 eth21 eth27 eth5"), std::string::npos)
        << Joined(fewer);
}

// A long reason is wrapped whole onto the rows that are free, and cut with an ellipsis when
// none is.
TEST(StationScreenTest, aLongReasonIsWrappedWhenThereIsRoomAndShortenedWhenNot) {
    station::StationSnapshot one = SnapshotOfPorts(4);
    one.ports.erase(one.ports.begin(), one.ports.begin() + 3);  // eth3, refused
    const std::vector<std::string> wrapped = LayOutStation(one, {}, {80, 24});
    std::string words;
    for (const std::string& line : wrapped) {
        for (const std::string& word : Words(line)) words += word + " ";
    }
    EXPECT_NE(words.find(kLongReason), std::string::npos) << Joined(wrapped);

    const std::vector<std::string> cut = LayOutStation(SnapshotOfPorts(8), {}, {40, 10});
    const std::string refused = *std::find_if(
        cut.begin(), cut.end(), [](const std::string& l) { return HasWord(l, "eth3"); });
    EXPECT_EQ(DisplayWidth(refused), 40);
    EXPECT_EQ(refused.substr(refused.size() - 3), "\xE2\x80\xA6");
}

// A device's text reaches the terminal as text, never as escape sequences.
TEST(StationScreenTest, controlCharactersInATextAreShownAsSpaces) {
    station::StationSnapshot snapshot = SnapshotOfPorts(3);
    snapshot.ports[2].text = "bad\x1b[2Jimage\r\n";
    const std::string all = Joined(LayOutStation(snapshot, {}, {80, 24}));
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    EXPECT_NE(all.find("bad [2Jimage"), std::string::npos) << all;
}

// A session that has not sent a block yet is logging in, as the window says.
TEST(StationScreenTest, aSessionBeforeItsFirstBlockIsLoggingIn) {
    station::StationSnapshot snapshot = SnapshotOfPorts(2);
    snapshot.ports[1].blockAddress = -1;
    snapshot.ports[1].acceptedBytes = 0;
    const std::vector<std::string> lines = LayOutStation(snapshot, {}, {80, 24});
    EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"eth1", "FLASHING", "0%",
                                                         "02:00:5e:10:01:11", "logging", "in"}));
}

// The first minute has no rate, as in the window.
TEST(StationScreenTest, noRateInTheFirstMinute) {
    station::StationSnapshot snapshot = SnapshotOfPorts(2);
    snapshot.unitsPerHour = -1;
    snapshot.secondsRunning = 9;
    const std::vector<std::string> lines = LayOutStation(snapshot, {}, {80, 24});
    EXPECT_EQ(lines[lines.size() - 2], "Passed 12  Failed 1  -- units/hour  Running 0:00:09");
}

TEST(StationScreenTest, theFootLineShowsTheTypingTheAnswerOrWhatToDo) {
    const station::StationSnapshot snapshot = SnapshotOfPorts(4);
    FootLine foot;
    EXPECT_EQ(LayOutStation(snapshot, foot, {80, 24}).back(), "Ctrl+C stops");
    foot.canType = true;
    EXPECT_EQ(LayOutStation(snapshot, foot, {80, 24}).back(),
              "Type a failed port's name and Enter to retry it; Ctrl+C stops");
    foot.answer = "eth9: no such port; ports: eth0, eth1, eth2, eth3";
    EXPECT_EQ(LayOutStation(snapshot, foot, {80, 24}).back(), foot.answer);
    foot.typed = "eth";
    EXPECT_EQ(LayOutStation(snapshot, foot, {80, 24}).back(), "retry: eth");
    // The end of a long typing, where the cursor is, stays in view.
    foot.typed = std::string(30, 'x') + "tail";
    EXPECT_EQ(LayOutStation(snapshot, foot, {20, 24}).back(), "retry: \xE2\x80\xA6xxxxxxxxtail");
    foot = FootLine{};
    station::StationSnapshot stopping = snapshot;
    stopping.stopping = true;
    EXPECT_EQ(LayOutStation(stopping, foot, {80, 24}).back(),
              "Ctrl+C again closes the running sessions at once");
    foot.closing = true;
    EXPECT_EQ(LayOutStation(stopping, foot, {80, 24}).back(), "Closing every session");

    // A record that cannot be written, and the engine's warnings, outlast the hints.
    foot = FootLine{};
    foot.canType = true;
    station::StationSnapshot troubled = snapshot;
    troubled.warnings = {"3 units in a row refused the login"};
    EXPECT_EQ(LayOutStation(troubled, foot, {80, 24}).back(), "3 units in a row refused the login");
    troubled.recordProblem = "cannot write the record: No space left on device";
    troubled.recordLinesKept = 2;
    EXPECT_EQ(LayOutStation(troubled, foot, {100, 24}).back(),
              "cannot write the record: No space left on device (2 line(s) kept until it can be "
              "written)");
}

// What stays once the station has ended: each port and the tally, once.
TEST(StationScreenTest, theClosingLinesHoldEveryPortAndTheTallyOnce) {
    const std::vector<std::string> lines = LayOutClosing(SnapshotOfPorts(32), 80);
    ASSERT_EQ(lines.size(), 33u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(Words(lines[static_cast<std::size_t>(i)]).at(0), "eth" + std::to_string(i));
    }
    EXPECT_EQ(lines.back(), "Passed 12  Failed 1  38.0 units/hour  Running 0:19:12");
    for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 80) << line;
}

struct TypedCase {
    const char* typed;
    const char* answer;
};

class TypedAnswers : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedAnswers, sayWhatBecameOfTheLine) {
    const station::StationSnapshot snapshot = SnapshotOfPorts(4);
    const auto act = [&](const station::StationAction& action) {
        return station::ActionResult{action.port == "eth2", {}};
    };
    EXPECT_EQ(AnswerTyped(GetParam().typed, snapshot, act), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, TypedAnswers,
    ::testing::Values(TypedCase{"eth9", "eth9: no such port; ports: eth0, eth1, eth2, eth3"},
                      TypedCase{"  eth2 \r", "eth2: its unit is flashed again at the next probe"},
                      TypedCase{"retry eth2", "eth2: its unit is flashed again at the next probe"},
                      TypedCase{"eth1", "eth1: no failed unit to retry there"},
                      TypedCase{"   ", ""}));

// A scanner on the terminal types "PORT SERIAL", or with one port the serial alone.
TEST(TypedSerialTest, goesToThePortNamedOrToTheOnePort) {
    std::vector<station::StationAction> asked;
    const auto act = [&](const station::StationAction& action) {
        asked.push_back(action);
        return action.serial == "SN-BAD" ? station::ActionResult{false, "SN-BAD does not match"}
                                         : station::ActionResult{true, {}};
    };
    station::StationSnapshot snapshot = SnapshotOfPorts(4);
    snapshot.serial = station::SerialRule::Optional;
    EXPECT_EQ(AnswerTyped("eth2 SN-1", snapshot, act), "eth2: serial SN-1 taken");
    EXPECT_EQ(AnswerTyped("eth2 SN-BAD", snapshot, act), "eth2: SN-BAD does not match");
    EXPECT_EQ(AnswerTyped("SN-1", snapshot, act),
              "SN-1: no such port; ports: eth0, eth1, eth2, eth3");
    snapshot.ports.resize(1);
    EXPECT_EQ(AnswerTyped("SN-2", snapshot, act), "eth0: serial SN-2 taken");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].kind, station::StationAction::Kind::Serial);
    EXPECT_EQ(asked[2].port, "eth0");
    EXPECT_EQ(asked[2].by, "terminal");
}

TEST(TypedLineEditorTest, editsTheLineAndDropsEscapeSequences) {
    TypedLineEditor editor;
    EXPECT_TRUE(editor.Feed("etx\x7fh").empty());
    EXPECT_EQ(editor.Typed(), "eth");
    EXPECT_TRUE(editor.Feed("\x1b[A\x1bOB2\t").empty());  // arrows, a tab
    EXPECT_EQ(editor.Typed(), "eth2");
    EXPECT_EQ(editor.Feed("\r"), std::vector<std::string>{"eth2"});
    EXPECT_EQ(editor.Typed(), "");
    EXPECT_EQ(editor.Feed("a\x15"
                          "eth1\reth\xC3\xA9\b"),
              std::vector<std::string>{"eth1"});
    EXPECT_EQ(editor.Typed(), "eth");  // Backspace takes the whole character
}

}  // namespace
}  // namespace zubrel::cli
