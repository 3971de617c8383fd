// The simulator's command line: what each option sets, in both spellings, what it refuses, and
// the groups of --help. The end-to-end tests start the simulator with these very options.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tools/devicesim/SimulatorOptions.h"

namespace devicesim {
namespace {

using Arguments = std::vector<std::string>;

// Each test hands argument lists to ParseSimulatorOptions and reads the ParseResult: filled
// options for a good line, or no options and an exit code, 2 for a refusal and 0 for help. Every
// row is a separate call with its own result. The help test also searches the text of HelpText for
// headings and option names. Failures are labelled through this function, which brackets each
// argument so that its boundaries stay visible: "--name" and "--verbose" become " [--name]
// [--verbose]", and an empty list gives an empty text.
std::string Shown(const Arguments& arguments) {
    std::string line;
    for (const std::string& argument : arguments) line += " [" + argument + "]";
    return line;
}

TEST(SimulatorOptionsTest, EachOptionSetsWhatItSays) {
    const struct {
        Arguments arguments;
        std::function<void(const SimulatorOptions&)> check;
    } cases[] = {
        {{},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.name, "devicesim");
             EXPECT_EQ(o.bindAddress, "0.0.0.0");
             EXPECT_EQ(o.udpPort, 36);
             EXPECT_EQ(o.tcpPort, 80);
             EXPECT_EQ(o.password, "queuewarbling");
             EXPECT_EQ(o.loginReply, "Login OK\r\n");
             EXPECT_EQ(o.closingReply, "Flash done\r\n");
             EXPECT_EQ(o.secondByte, '\r');
             EXPECT_EQ(o.answerAtBlock, -1);
             EXPECT_EQ(o.delayMicroseconds, 0);
             EXPECT_EQ(o.probeReply, ProbeReply::Normal);
             EXPECT_TRUE(o.discovery && o.session && o.sendClosingReply);
         }},
        {{"--udp-port", "0", "--tcp-port=65535"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.udpPort, 0);
             EXPECT_EQ(o.tcpPort, 65535);
         }},
        {{"--sessions", "010"}, [](const SimulatorOptions& o) { EXPECT_EQ(o.sessions, 10); }},
        {{"--udp-port", "1", "--udp-port", "2"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.udpPort, 2); }},
        {{"--name", "--verbose"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.name, "--verbose");
             EXPECT_FALSE(o.verbose);
         }},
        {{"--password=", "--verbose"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.password, "");
             EXPECT_TRUE(o.verbose);
         }},
        {{"--password", "a\\x41\\t\\\\"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.password, "aA\t\\"); }},
        {{"--login-reply=0123456789ABCDEF*\\r"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.loginReply, "0123456789ABCDEF*\r"); }},
        {{"--closing-reply", "0123456789ABCDE\\n"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.closingReply, "0123456789ABCDE\n"); }},
        {{"--second-byte", "space"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.secondByte, ' '); }},
        {{"--second-byte=0x0d"}, [](const SimulatorOptions& o) { EXPECT_EQ(o.secondByte, '\r'); }},
        {{"--answer-at", "3:+"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.answerAtBlock, 3);
             EXPECT_EQ(o.answerCode, '+');
         }},
        {{"--answer-at=0:0x00"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.answerAtBlock, 0);
             EXPECT_EQ(o.answerCode, 0);
         }},
        {{"--answer-at", "5::"}, [](const SimulatorOptions& o) { EXPECT_EQ(o.answerCode, ':'); }},
        {{"--close-at", "5", "--reset-at", "7", "--stall-at", "1048576"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.closeAtBlock, 5);
             EXPECT_EQ(o.resetAtBlock, 7);
             EXPECT_EQ(o.stallAtBlock, 1048576);
         }},
        {{"--reset-after", "command", "--stall-after=answers"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.resetAfter, "command");
             EXPECT_EQ(o.stallAfter, "answers");
         }},
        {{"--stall-close-after", "1500", "--single-byte-gap", "0"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.stallCloseAfterMs, 1500);
             EXPECT_EQ(o.singleByteGapMs, 0);
         }},
        {{"--delay-ms", "1.5"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.delayMicroseconds, 1500); }},
        {{"--delay-ms=25"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.delayMicroseconds, 25000); }},
        {{"--probe-reply", "swapped"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.probeReply, ProbeReply::Swapped); }},
        {{"--probe-delay-ms", "700"},
         [](const SimulatorOptions& o) { EXPECT_EQ(o.probeDelayMs, 700); }},
        {{"--probe-reply=none", "--probe-repeat-ms", "900"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.probeReply, ProbeReply::None);
             EXPECT_EQ(o.probeRepeatMs, 900);
         }},
        {{"--flood-seconds", "3", "--flood-interval-us", "500"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.floodSeconds, 3);
             EXPECT_EQ(o.floodIntervalMicroseconds, 500);
         }},
        {{"--bind", "127.0.0.1", "--ready-file", "r", "--payload-out", "p", "--probe-out", "q"},
         [](const SimulatorOptions& o) {
             EXPECT_EQ(o.bindAddress, "127.0.0.1");
             EXPECT_EQ(o.readyFile, "r");
             EXPECT_EQ(o.payloadOut, "p");
             EXPECT_EQ(o.probeOut, "q");
         }},
        {{"--no-session", "--refuse-login", "--no-closing-reply", "--single-byte-answers",
          "--verbose"},
         [](const SimulatorOptions& o) {
             EXPECT_FALSE(o.session);
             EXPECT_TRUE(o.refuseLogin);
             EXPECT_FALSE(o.sendClosingReply);
             EXPECT_TRUE(o.singleByteAnswers);
             EXPECT_TRUE(o.verbose);
         }},
        {{"--no-discovery"}, [](const SimulatorOptions& o) { EXPECT_FALSE(o.discovery); }},
        {{"--never-ask", "198.18.0.1=02:5a:00:00:00:0A"},
         [](const SimulatorOptions& o) {
             ASSERT_TRUE(o.neverAsk.has_value());
             EXPECT_EQ(o.neverAsk->address, "198.18.0.1");
             EXPECT_EQ(o.neverAsk->linkAddress, "02:5a:00:00:00:0A");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Shown(c.arguments));
        const ParseResult parsed = ParseSimulatorOptions(c.arguments);
        ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
        c.check(*parsed.options);
    }
}

TEST(SimulatorOptionsTest, AnUnknownOptionOrABadValueIsRefusedWithStatus2) {
    const Arguments refused[] = {
        {"--frobnicate"},
        {"x"},
        {"--udp-port"},
        {"--udp-port", "65536"},
        {"--udp-port", "0x10"},
        {"--sessions", "-1"},
        {"--second-byte", "0x100"},
        {"--second-byte", "ab"},
        {"--answer-at", "3"},
        {"--answer-at", "1048577:+"},
        {"--reset-after", "Connect"},
        {"--stall-after", "bogus"},
        {"--delay-ms", "600001"},
        {"--never-ask", "198.18.0.1"},
        {"--never-ask", "198.18.0=02:5a:00:00:00:0a"},
        {"--never-ask", "198.18.0.1=02:5a:00:00:00"},
        {"--never-ask", "198.18.0.1=02:5a:00:00:00:0g"},
        {"--delay-ms", "nan"},
        {"--delay-ms", "inf"},
        {"--probe-reply", "NORMAL"},
        {"--password", "\\q"},
        {"--login-reply", "\\x4"},
        {"--closing-reply", "0123456789ABCDEFG"},
        {"--single-byte-gap", "60001"},
        {"--flood-seconds", "3601"},
        {"--verbose=1"},
        {"--no-discovery", "--no-session"},
        {"--udp-port", "x", "--help"},  // the first problem on the line is the one reported
        {"--frobnicate", "--help"},
    };
    for (const Arguments& arguments : refused) {
        SCOPED_TRACE(Shown(arguments));
        const ParseResult parsed = ParseSimulatorOptions(arguments);
        EXPECT_FALSE(parsed.options.has_value());
        EXPECT_EQ(parsed.exitCode, 2);
        EXPECT_FALSE(parsed.message.empty());
    }
}

TEST(SimulatorOptionsTest, HelpListsEveryOptionInItsGroupAndStops) {
    const struct {
        std::string heading;
        Arguments options;
    } groups[] = {
        {"Where it listens:",
         {"--bind", "--udp-port", "--tcp-port", "--no-discovery", "--no-session", "--sessions",
          "--name", "--ready-file", "--verbose"}},
        {"Flash session (texts take \\r \\n \\t \\\\ \\xHH escapes):",
         {"--password", "--login-reply", "--refuse-login", "--payload-out", "--second-byte",
          "--answer-at", "--close-at", "--reset-at", "--reset-after", "--stall-after", "--stall-at",
          "--stall-close-after", "--single-byte-answers", "--single-byte-gap", "--closing-reply",
          "--no-closing-reply", "--delay-ms"}},
        {"Discovery:",
         {"--probe-reply", "--probe-delay-ms", "--probe-repeat-ms", "--flood-seconds",
          "--flood-interval-us", "--probe-out", "--never-ask"}},
        {"Help:", {"--help", "--version"}},
    };
    for (const Arguments& arguments :
         {Arguments{"--help"}, Arguments{"-h"}, Arguments{"--help", "--frobnicate"}}) {
        SCOPED_TRACE(Shown(arguments));
        const ParseResult parsed = ParseSimulatorOptions(arguments);
        EXPECT_FALSE(parsed.options.has_value());
        EXPECT_EQ(parsed.exitCode, 0);
        EXPECT_EQ(parsed.message, HelpText());
    }
    const std::string help = HelpText();
    size_t groupStart = 0;
    for (const auto& group : groups) {
        groupStart = help.find("\n" + group.heading + "\n", groupStart);
        ASSERT_NE(groupStart, std::string::npos) << group.heading;
        const size_t groupEnd = help.find("\n\n", groupStart + 1);
        for (const std::string& option : group.options) {
            const size_t at = help.find(option + " ", groupStart);
            EXPECT_LT(at, groupEnd) << option << " is not under " << group.heading;
        }
    }
}

// A user who starts the simulator on the device's ports is told the ways round; other failures
// speak for themselves.
TEST(SimulatorOptionsTest, APortBelow1024RefusedToAUserGetsTheWaysRound) {
    struct Case {
        int error;
        unsigned port;
        const char* option;
        bool hinted;
    };
    for (const Case& c :
         {Case{EACCES, 36, "--udp-port", true}, Case{EACCES, 80, "--tcp-port", true},
          Case{EACCES, 1024, "--udp-port", false}, Case{EADDRINUSE, 36, "--udp-port", false},
          Case{EACCES, 0, "--tcp-port", false}}) {
        const std::string hint = BindRefusedHint(c.error, c.port, c.option);
        SCOPED_TRACE(std::to_string(c.port) + " " + hint);
        EXPECT_EQ(!hint.empty(), c.hinted);
        if (!c.hinted) continue;
        EXPECT_NE(hint.find("sudo"), std::string::npos);
        EXPECT_NE(hint.find("cap_net_bind_service"), std::string::npos);
        EXPECT_NE(hint.find(std::string(c.option) + " N"), std::string::npos);
    }
}

}  // namespace
}  // namespace devicesim
