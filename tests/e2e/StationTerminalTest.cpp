// zubrel32-flash station on a pseudo-terminal of 80x24 with 32 ports: a namespace whose 32 ports
// are veth pairs with nothing behind them, so every port waits. What the terminal shows: every
// port, nothing scrolled, typed lines answered on the view, and at the end the station's opening
// line, each port and the tally once. Needs root; skips without it, except under CI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "NamespaceLan.h"
#include "Subprocess.h"
#include "support/PseudoTerminal.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::NamespaceLan;
using zubrel::e2e::Subprocess;
using zubrel::testing::CountOf;
using zubrel::testing::PseudoTerminal;

constexpr char kPrefix[] = "zubrel-term";
constexpr int kPorts = 32;

// The namespace is the only thing outside the scratch folder that a case leaves on the host, so
// SetUp notes when it exists and TearDown removes it.
class StationTerminalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI("end-to-end tests", NamespaceLan::WhyUnavailable());
        zubrel::e2e::StartFromFactorySettings(kPrefix, folder_.File("config"));
        // The process id keeps two runs at the same time from claiming one namespace name.
        namespace_ = std::string(kPrefix) + "-" + std::to_string(::getpid()) + "-1";
        ASSERT_EQ(Subprocess::Run({"ip", "netns", "add", namespace_}), 0);
        // Set only once the namespace exists, and before the ports are made: if the batch below
        // fails, TearDown still deletes it.
        made_ = true;
        // Each port a veth pair whose other end has no address: the probes go nowhere.
        std::ofstream batch(folder_.File("ports.ip"));
        batch << "link set lo up\n";
        for (int port = 0; port < kPorts; ++port) {
            const std::string name = "port" + std::to_string(port);
            batch << "link add " << name << " type veth peer name peer" << port << "\n"
                  << "addr add 198.19." << port << ".1/24 dev " << name << "\n"
                  << "link set " << name << " up\n"
                  << "link set peer" << port << " up\n";
        }
        // Flushes the batch to disk before ip reads it.
        batch.close();
        std::string output;
        ASSERT_EQ(
            Subprocess::Run({"ip", "-n", namespace_, "-batch", folder_.File("ports.ip")}, &output),
            0)
            << output;
    }

    // GoogleTest calls this after a skipped or failed SetUp too, hence the check. Both ends of
    // each pair live in the namespace and go with it.
    void TearDown() override {
        if (made_) Subprocess::Run({"ip", "netns", "del", namespace_});
    }

    std::vector<std::string> Station() const {
        std::vector<std::string> argv{"ip",
                                      "netns",
                                      "exec",
                                      namespace_,
                                      ZUBREL32_FLASH,
                                      "station",
                                      folder_.Write("UNIT.BIN", zubrel::testing::MakeImage(4112)),
                                      "--record",
                                      folder_.File("station.jsonl")};
        // One --interface for each port, in number order; the test expects port0 on the top line.
        for (int port = 0; port < kPorts; ++port) {
            argv.insert(argv.end(), {"--interface", "port" + std::to_string(port)});
        }
        return argv;
    }

    zubrel::testing::TempDir folder_;
    std::string namespace_;
    bool made_ = false;
};

TEST_F(StationTerminalTest, thirtyTwoPortsOnEightyByTwentyFourStayInViewAndTheTallyIsSaidOnce) {
    PseudoTerminal terminal(Station(), 80, 24);
    ASSERT_TRUE(terminal.Started());
    const auto& screen = terminal.Screen();
    // The tally's text is the sign that the view has been drawn; the checks below read the screen
    // as it stands and do not wait.
    ASSERT_TRUE(terminal.Shows("-- units/hour")) << screen.MainWithHistory();

    EXPECT_TRUE(screen.OnAlternateScreen());
    EXPECT_EQ(screen.AlternateScrolls(), 0);
    EXPECT_EQ(screen.Lines().front().rfind("port0 ", 0), 0u) << screen.Text();
    for (int port = 0; port < kPorts; ++port) {
        // The space after the number keeps port1 from being found in port10.
        EXPECT_NE(screen.Text().find("port" + std::to_string(port) + " "), std::string::npos)
            << port << "\n"
            << screen.Text();
    }
    EXPECT_EQ(screen.Unknown(), "");

    ASSERT_TRUE(terminal.Type("eth9\r"));
    EXPECT_TRUE(terminal.Shows("eth9: no such port; ports: port0, port1, port2")) << screen.Text();
    ASSERT_TRUE(terminal.Type("port3\r"));
    EXPECT_TRUE(terminal.Shows("port3: no failed unit to retry there")) << screen.Text();
    // The answer to port3 has taken the place of the one to eth9, rather than adding a line.
    EXPECT_EQ(CountOf(screen.Text(), "eth9"), 0) << screen.Text();
    EXPECT_EQ(screen.AlternateScrolls(), 0);

    // The byte that Ctrl+C sends.
    ASSERT_TRUE(terminal.Type("\x03"));
    EXPECT_EQ(terminal.ExitStatus(), 0);
    EXPECT_FALSE(screen.OnAlternateScreen());
    // With history, because 32 port lines do not fit on 24 rows and the first have scrolled off.
    const std::string left = screen.MainWithHistory();
    EXPECT_EQ(CountOf(left, "zubrel32-flash: station on 32 port(s), record "), 1) << left;
    EXPECT_EQ(CountOf(left, "Passed 0  Failed 0"), 1) << left;
    EXPECT_EQ(CountOf(left, "^C"), 0) << left;
    for (int port = 0; port < kPorts; ++port) {
        EXPECT_EQ(CountOf(left, "port" + std::to_string(port) + " "), 1) << port << "\n" << left;
    }
}

}  // namespace
