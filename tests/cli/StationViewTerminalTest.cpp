// The station's terminal view on a pseudo-terminal of 80x24 with 32 ports and long texts, as a
// terminal shows it: nothing scrolls, typed lines leave no copies, an unknown port is answered,
// a resize is followed, and at the end the shell's screen holds each port and the tally once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "TerminalScreen.h"

namespace {

using namespace std::chrono_literals;
using zubrel::testing::TerminalScreen;

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

bool HasWord(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    for (std::string one; in >> one;) {
        if (one == word) return true;
    }
    return false;
}

class StationViewTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        child_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
        ASSERT_GE(child_, 0) << "forkpty: " << std::strerror(errno);
        if (child_ == 0) {
            ::execl(ZUBREL32_STATION_VIEW_SCRIPT, ZUBREL32_STATION_VIEW_SCRIPT, "32", nullptr);
            ::_exit(127);
        }
    }

    void TearDown() override {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
        if (HasFailure()) std::printf("--- screen:\n%s", screen_.Text().c_str());
    }

    // Feeds the output to the screen until `done` holds, the program ends or time runs out.
    bool ShowsWithin(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ended_) return done();
            pollfd output{terminal_, POLLIN, 0};
            if (::poll(&output, 1, static_cast<int>(left.count())) <= 0) continue;
            char bytes[4096];
            const ssize_t got = ::read(terminal_, bytes, sizeof bytes);
            if (got <= 0) {
                ended_ = true;  // EIO: the program and its terminal are gone
                continue;
            }
            screen_.Feed(std::string(bytes, static_cast<std::size_t>(got)));
        }
        return true;
    }
    bool Shows(const std::string& text) {
        return ShowsWithin([&] { return screen_.Text().find(text) != std::string::npos; });
    }
    void Type(const std::string& keys) {
        ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void Resize(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ASSERT_EQ(::ioctl(terminal_, TIOCSWINSZ, &size), 0);
        screen_.Resize(columns, rows);
    }
    int ExitStatus() {
        ShowsWithin([] { return false; }, 5s);
        int status = 0;
        if (::waitpid(child_, &status, 0) != child_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Every port's name on the screen, nothing scrolled; the first port in the top row unless
    // the ports are listed by state.
    void ExpectEveryPortInView(bool firstOnTop = true) {
        const std::string text = screen_.Text();
        EXPECT_TRUE(screen_.OnAlternateScreen());
        EXPECT_EQ(screen_.AlternateScrolls(), 0);
        if (firstOnTop) {
            EXPECT_TRUE(HasWord(screen_.Lines().front(), "eth0")) << screen_.Lines().front();
        }
        for (int port = 0; port < 32; ++port) {
            EXPECT_TRUE(HasWord(text, "eth" + std::to_string(port))) << port;
        }
        EXPECT_EQ(screen_.Unknown(), "");
    }

    pid_t child_ = -1;
    int terminal_ = -1;
    bool ended_ = false;
    bool exited_ = false;
    TerminalScreen screen_{80, 24};
};

TEST_F(StationViewTerminalTest, thirtyTwoPortsFitTypedLinesLeaveNoCopiesAndTheTallyIsSaidOnce) {
    ASSERT_TRUE(Shows("Passed 12  Failed 1  38.0 units/hour"));
    ExpectEveryPortInView();

    // Typed a key at a time, the text stands once, on the foot line.
    Type("eth9");
    ASSERT_TRUE(Shows("retry: eth9"));
    Type("9\r");
    ASSERT_TRUE(Shows("eth99: no such port; ports: eth0, eth1, eth2"));
    EXPECT_EQ(Count(screen_.Text(), "eth99"), 1) << screen_.Text();
    EXPECT_EQ(Count(screen_.Text(), "retry:"), 0);

    Type("eth2\r");
    ASSERT_TRUE(Shows("eth2: its unit is flashed again at the next probe"));
    EXPECT_EQ(Count(screen_.Text(), "no such port"), 0);
    Type("eth2\r");
    ASSERT_TRUE(Shows("eth2: no failed unit to retry there"));
    Type("eth1\x7f");
    ASSERT_TRUE(Shows("retry: eth"));
    EXPECT_EQ(Count(screen_.Text(), "retry:"), 1);
    EXPECT_EQ(Count(screen_.Text(), "eth2:"), 0);
    Type("\x15");
    ASSERT_TRUE(Shows("Type a failed port's name and Enter to retry it"));
    ExpectEveryPortInView();

    // A smaller terminal: the view follows, still whole.
    Resize(40, 10);
    ASSERT_TRUE(Shows("Passed 12 Failed 1 38.0/h"));
    ExpectEveryPortInView(false);
    for (const std::string& line : screen_.Lines()) EXPECT_LE(line.size(), 40u) << line;

    // Ctrl+C: the stop is said on the view, no "^C" anywhere; at the end the shell's screen
    // holds each port once and the tally once.
    Type("\x03");
    ASSERT_TRUE(Shows("Stopping"));
    EXPECT_EQ(Count(screen_.Text(), "^C"), 0);
    EXPECT_EQ(screen_.AlternateScrolls(), 0);
    EXPECT_EQ(ExitStatus(), 0);
    EXPECT_FALSE(screen_.OnAlternateScreen());
    const std::string left = screen_.MainWithHistory();
    EXPECT_EQ(Count(left, "Passed 12"), 1) << left;
    EXPECT_EQ(Count(left, "^C"), 0) << left;
    EXPECT_EQ(Count(left, "interrupted"), 0) << left;
    for (int port = 0; port < 32; ++port) {
        EXPECT_EQ(Count(left, "eth" + std::to_string(port) + " "), 1) << port << "\n" << left;
    }
}

}  // namespace
