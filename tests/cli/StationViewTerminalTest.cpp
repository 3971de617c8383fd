// The station's terminal view on a pseudo-terminal of 80x24 with 32 ports and long texts, as a
// terminal shows it: nothing scrolls, typed lines leave no copies, an unknown port is answered,
// a resize is followed, and at the end the shell's screen holds each port and the tally once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/PseudoTerminal.h"

namespace {

using zubrel::testing::CountOf;
using zubrel::testing::PseudoTerminal;

bool HasWord(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    for (std::string one; in >> one;) {
        if (one == word) return true;
    }
    return false;
}

class StationViewTerminalTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) std::printf("--- screen:\n%s", terminal_.Screen().Text().c_str());
    }

    bool Shows(const std::string& text) { return terminal_.Shows(text); }
    void Type(const std::string& keys) { ASSERT_TRUE(terminal_.Type(keys)); }
    std::string Text() const { return terminal_.Screen().Text(); }

    // Every port's name on the screen, nothing scrolled; the first port in the top row unless
    // the ports are listed by state.
    void ExpectEveryPortInView(bool firstOnTop = true) {
        const auto& screen = terminal_.Screen();
        EXPECT_TRUE(screen.OnAlternateScreen());
        EXPECT_EQ(screen.AlternateScrolls(), 0);
        if (firstOnTop) {
            EXPECT_TRUE(HasWord(screen.Lines().front(), "eth0")) << screen.Lines().front();
        }
        for (int port = 0; port < 32; ++port) {
            EXPECT_TRUE(HasWord(screen.Text(), "eth" + std::to_string(port))) << port;
        }
        EXPECT_EQ(screen.Unknown(), "");
    }

    PseudoTerminal terminal_{{ZUBREL32_STATION_VIEW_SCRIPT, "32"}, 80, 24};
};

TEST_F(StationViewTerminalTest, thirtyTwoPortsFitTypedLinesLeaveNoCopiesAndTheTallyIsSaidOnce) {
    ASSERT_TRUE(terminal_.Started());
    ASSERT_TRUE(Shows("Passed 12  Failed 1  38.0 units/hour"));
    ExpectEveryPortInView();

    // Typed a key at a time, the text stands once, on the foot line.
    Type("eth9");
    ASSERT_TRUE(Shows("retry: eth9"));
    Type("9\r");
    ASSERT_TRUE(Shows("eth99: no such port; ports: eth0, eth1, eth2"));
    EXPECT_EQ(CountOf(Text(), "eth99"), 1) << Text();
    EXPECT_EQ(CountOf(Text(), "retry:"), 0);

    Type("eth2\r");
    ASSERT_TRUE(Shows("eth2: its unit is flashed again at the next probe"));
    EXPECT_EQ(CountOf(Text(), "no such port"), 0);
    Type("eth2\r");
    ASSERT_TRUE(Shows("eth2: no failed unit to retry there"));
    Type("eth1\x7f");
    ASSERT_TRUE(Shows("retry: eth"));
    EXPECT_EQ(CountOf(Text(), "retry:"), 1);
    EXPECT_EQ(CountOf(Text(), "eth2:"), 0);
    Type("\x15");
    ASSERT_TRUE(Shows("Type a failed port's name and Enter to retry it"));
    ExpectEveryPortInView();

    // A smaller terminal: the view follows, still whole.
    ASSERT_TRUE(terminal_.Resize(40, 10));
    ASSERT_TRUE(Shows("Passed 12 Failed 1 38.0/h"));
    ExpectEveryPortInView(false);
    for (const std::string& line : terminal_.Screen().Lines()) EXPECT_LE(line.size(), 40u) << line;

    // Ctrl+C: the stop is said on the view, no "^C" anywhere; at the end the shell's screen
    // holds each port once and the tally once.
    Type("\x03");
    ASSERT_TRUE(Shows("Stopping"));
    EXPECT_EQ(CountOf(Text(), "^C"), 0);
    EXPECT_EQ(terminal_.Screen().AlternateScrolls(), 0);
    EXPECT_EQ(terminal_.ExitStatus(), 0);
    EXPECT_FALSE(terminal_.Screen().OnAlternateScreen());
    const std::string left = terminal_.Screen().MainWithHistory();
    EXPECT_EQ(CountOf(left, "Passed 12"), 1) << left;
    EXPECT_EQ(CountOf(left, "^C"), 0) << left;
    EXPECT_EQ(CountOf(left, "interrupted"), 0) << left;
    for (int port = 0; port < 32; ++port) {
        EXPECT_EQ(CountOf(left, "eth" + std::to_string(port) + " "), 1) << port << "\n" << left;
    }
}

}  // namespace
