// The station window's choices, its start rules and its ending, over a scripted station.
#include <gtest/gtest.h>

#include <sstream>

#include "ScriptedStation.h"
#include "station/UnitRecord.h"
#include "stationwindow/StationArguments.h"
#include "stationwindow/StationChoices.h"
#include "stationwindow/StationConsole.h"
#include "support/TempDir.h"

namespace {

using zubrel::stationwindow::ParseStationArguments;
using zubrel::stationwindow::ReadChoices;
using zubrel::stationwindow::StationConsole;
using zubrel::testing::ScriptedHost;
using zubrel::testing::TempDir;
using Tick = StationConsole::Tick;

// Runs the console against a scripted host and checks when a start is allowed, what is remembered
// and how a run ends. Begin takes the command line's choices, StartProblem tells what still blocks
// a start, Start hands the choice to the host, and Poll has to be called for the console to notice
// that the run has ended. Each test gets its own choices file and a host with one good image, and
// steers the run through the state it shares in host_.run. The final test covers the argument
// parser alone.
class StationConsoleTest : public ::testing::Test {
protected:
    StationConsoleTest() { host_.AddImage("/images/unit.BIN", "unit.BIN"); }

    TempDir folder_;
    // Built from folder_, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    const std::string choices_ = folder_.File("config/station");
    ScriptedHost host_;
};

TEST_F(StationConsoleTest, startsAtOnceWithTheCommandLinesImageAndPorts) {
    StationConsole console(host_, choices_);
    // Begin returns true when the arguments ask for an immediate start, but starts nothing itself;
    // the caller still has to call Start.
    ASSERT_TRUE(console.Begin({"/images/unit.BIN", {"eth3", "eth1"}, "/tmp/r.jsonl", true}));
    EXPECT_EQ(console.StartProblem(), "");
    ASSERT_TRUE(console.Start()) << console.Problem();
    // The tiles follow the host's order of its ports.
    EXPECT_EQ(host_.run->choice.ports, (std::vector<std::string>{"eth1", "eth3"}));
    EXPECT_EQ(host_.run->choice.imagePath, "/images/unit.BIN");
    EXPECT_EQ(host_.run->choice.recordPath, "/tmp/r.jsonl");
}

TEST_F(StationConsoleTest, startWaitsForAnImageThatCanBeProgrammedAndAPort) {
    StationConsole console(host_, choices_);
    EXPECT_FALSE(console.Begin({}));
    EXPECT_EQ(console.StartProblem(), "Choose the image to flash");
    // The scripted host has no such image and answers with the file open error, which the console
    // puts behind the path. The image is judged before the ports, so the missing tick is not
    // mentioned yet.
    console.ChooseImage("/images/missing.BIN");
    EXPECT_EQ(console.StartProblem(), "/images/missing.BIN: File open error!!");
    console.ChooseImage("/images/unit.BIN");
    EXPECT_EQ(console.StartProblem(), "Tick the ports to watch, one unit behind each");
    EXPECT_FALSE(console.Start());
    // The console turned the start down by itself, without asking the host.
    EXPECT_EQ(host_.starts, 0);
    console.SetTicked("eth2", true);
    EXPECT_EQ(console.StartProblem(), "");
    EXPECT_TRUE(console.Start());
}

TEST_F(StationConsoleTest, aStartTheHostRefusesSaysWhyAndRemembersNothing) {
    host_.refusal = "Password setting error!! ...";
    StationConsole console(host_, choices_);
    console.Begin({"/images/unit.BIN", {"eth1"}, "", true});
    EXPECT_FALSE(console.Start());
    EXPECT_EQ(console.Problem(), host_.refusal);
    EXPECT_EQ(console.Run(), nullptr);
    // Reads the choices file directly: eth1 was ticked, but choices are saved only by a start that
    // succeeds.
    EXPECT_TRUE(ReadChoices(choices_).ports.empty());
}

// The next start without a command line offers what the last one started with.
TEST_F(StationConsoleTest, theImageAndTheTickedPortsAreRememberedForNextTime) {
    {
        StationConsole console(host_, choices_);
        console.Begin({"/images/unit.BIN", {"eth2", "eth0"}, "", false});
        // Unticked after Begin, so what is remembered must be the ticks at the moment of the start
        // and not the command line's list.
        console.SetTicked("eth0", false);
        ASSERT_TRUE(console.Start());
    }
    StationConsole next(host_, choices_);
    next.Begin({});
    EXPECT_EQ(next.Image().path, "/images/unit.BIN");
    EXPECT_EQ(next.TickedPorts(), std::vector<std::string>{"eth2"});
    // The command line's choices win over the remembered ones.
    StationConsole named(host_, choices_);
    // Image and ports fall back separately: the ports named here replace the remembered eth2,
    // while the empty image leaves the remembered one in place.
    named.Begin({"", {"eth3"}, "", false});
    EXPECT_EQ(named.TickedPorts(), std::vector<std::string>{"eth3"});
    EXPECT_EQ(named.Image().path, "/images/unit.BIN");
}

// A line's shortcut (--start with its --interface ports) leaves the ports the operator ticked in
// the window for the next plain start; once the operator changes its ticks, they are remembered.
TEST_F(StationConsoleTest, theCommandLinesPortsDoNotReplaceThePortsTickedInTheWindow) {
    {
        StationConsole console(host_, choices_);
        console.Begin({"/images/unit.BIN", {}, "", false});
        console.SetTicked("eth1", true);
        console.SetTicked("eth2", true);
        ASSERT_TRUE(console.Start());
    }
    {
        StationConsole shortcut(host_, choices_);
        ASSERT_TRUE(shortcut.Begin({"/images/unit.BIN", {"eth3"}, "", true}));
        ASSERT_TRUE(shortcut.Start());
        EXPECT_EQ(host_.run->choice.ports, std::vector<std::string>{"eth3"});
    }
    EXPECT_EQ(ReadChoices(choices_).ports, (std::vector<std::string>{"eth1", "eth2"}));
    {
        // A shortcut whose second port's adapter is unplugged: the operator unticks it.
        StationConsole changed(host_, choices_);
        ASSERT_TRUE(changed.Begin({"/images/unit.BIN", {"eth3", "eth9"}, "", true}));
        ASSERT_FALSE(changed.Start());
        changed.SetTicked("eth9", false);
        ASSERT_TRUE(changed.Start());
    }
    EXPECT_EQ(ReadChoices(choices_).ports, std::vector<std::string>{"eth3"});
}

// A remembered or named port the host does not have now (an unplugged adapter) stays in the list,
// ticked and marked, and Start waits until it is back or unticked.
TEST_F(StationConsoleTest, aTickedPortTheHostLacksIsMarkedAndStartWaitsForIt) {
    StationConsole console(host_, choices_);
    ASSERT_TRUE(console.Begin({"/images/unit.BIN", {"eth1", "usb7"}, "", true}));
    const auto ports = console.Ports();
    EXPECT_EQ(ports.back(), "usb7");
    EXPECT_TRUE(console.Ticked("usb7"));
    EXPECT_EQ(console.PortLabel("usb7"), "usb7 (not here now)");
    EXPECT_EQ(console.PortLabel("eth1"), "eth1");
    EXPECT_EQ(console.MissingPorts(), std::vector<std::string>{"usb7"});
    EXPECT_EQ(console.StartProblem(), "usb7 is not here now: plug its adapter in, or untick it");
    EXPECT_FALSE(console.Start());
    EXPECT_EQ(console.Problem(), console.StartProblem());
    EXPECT_EQ(host_.starts, 0);

    host_.ports.push_back("usb7");
    EXPECT_TRUE(console.RefreshPorts());
    EXPECT_FALSE(console.RefreshPorts());
    EXPECT_EQ(console.StartProblem(), "");
    EXPECT_EQ(console.PortLabel("usb7"), "usb7");
    ASSERT_TRUE(console.Start());
    EXPECT_EQ(host_.run->choice.ports, (std::vector<std::string>{"eth1", "usb7"}));
}

// The list keeps the names' order, whatever the system's list says after an adapter came back.
TEST_F(StationConsoleTest, thePortsAreListedInTheirNamesOrder) {
    host_.ports = {"eth10", "eth2", "Ethernet 10", "eth1", "Ethernet 2"};
    StationConsole console(host_, choices_);
    console.RefreshPorts();
    const std::vector<std::string> sorted{"Ethernet 2", "Ethernet 10", "eth1", "eth2", "eth10"};
    EXPECT_EQ(console.Ports(), sorted);
    host_.ports = {"eth10", "Ethernet 10", "eth1", "Ethernet 2", "eth2"};  // eth2 plugged back
    EXPECT_FALSE(console.RefreshPorts());
    EXPECT_EQ(console.Ports(), sorted);
}

// The remembered ports of last time: one gone, one unticked; the choice is valid again.
TEST_F(StationConsoleTest, untickingTheMissingPortLetsTheOthersStart) {
    {
        StationConsole console(host_, choices_);
        console.Begin({"/images/unit.BIN", {"eth0", "eth3"}, "", false});
        ASSERT_TRUE(console.Start());
    }
    host_.ports = {"eth0", "eth1"};
    StationConsole next(host_, choices_);
    next.Begin({});
    EXPECT_EQ(next.TickedPorts(), (std::vector<std::string>{"eth0", "eth3"}));
    EXPECT_EQ(next.PortLabel("eth3"), "eth3 (not here now)");
    EXPECT_NE(next.StartProblem(), "");
    next.SetTicked("eth3", false);
    EXPECT_EQ(next.StartProblem(), "");
    EXPECT_EQ(next.Ports(), (std::vector<std::string>{"eth0", "eth1"}));
}

TEST_F(StationConsoleTest, closingWhileUnitsFlashStopsTheStationAndClosesWhenTheyHaveFinished) {
    StationConsole console(host_, choices_);
    console.Begin({"/images/unit.BIN", {"eth1"}, "", true});
    ASSERT_TRUE(console.Start());
    EXPECT_EQ(console.Poll(), Tick::Running);

    // False means that the window must stay for now. The request also stops the run, and the
    // console keeps in mind that it is closing.
    EXPECT_FALSE(console.RequestClose());
    EXPECT_TRUE(host_.run->stopped);
    EXPECT_EQ(console.Poll(), Tick::Running);  // a session still runs
    EXPECT_TRUE(host_.run->alive);
    host_.run->ended = true;
    // The same end of a run gives Close here because a close was requested; after a plain Stop it
    // gives Ended.
    EXPECT_EQ(console.Poll(), Tick::Close);
    // Poll has let go of the run, whose destructor clears this flag.
    EXPECT_FALSE(host_.run->alive);
    EXPECT_FALSE(console.Start());  // nothing starts on a closing window
}

TEST_F(StationConsoleTest, stopGoesBackToChoosingOnceTheRunningUnitsHaveFinished) {
    StationConsole console(host_, choices_);
    console.Begin({"/images/unit.BIN", {"eth1"}, "", true});
    ASSERT_TRUE(console.Start());
    // Set before the stop because the closing message takes its counts from the run's snapshot.
    host_.run->snapshot.passed = 3;
    host_.run->snapshot.failed = 1;
    console.Stop();
    EXPECT_EQ(console.Poll(), Tick::Running);
    host_.run->ended = true;
    EXPECT_EQ(console.Poll(), Tick::Ended);
    EXPECT_EQ(console.Run(), nullptr);
    EXPECT_EQ(console.Problem(),
              "Stopped after 3 passed and 1 failed; the record is /var/tmp/station.jsonl");
    EXPECT_TRUE(console.RequestClose());  // nothing runs: the window closes at once
}

TEST(StationArgumentsTest, readsImagePortsRecordAndStart) {
    std::string message;
    // A starting value that neither outcome below uses, so each status checked must have been set
    // by the parser.
    int status = -1;
    const char* argv[] = {"zubrel32-station", "unit.BIN", "--interface", "eth1",
                          "--interface",      "eth2",     "--record",    "r.jsonl",
                          "--start"};
    const auto arguments = ParseStationArguments(9, argv, message, status);
    ASSERT_TRUE(arguments) << message;
    EXPECT_EQ(arguments->image, "unit.BIN");
    EXPECT_EQ(arguments->interfaces, (std::vector<std::string>{"eth1", "eth2"}));
    EXPECT_EQ(arguments->record, "r.jsonl");
    EXPECT_TRUE(arguments->start);

    const char* wrong[] = {"zubrel32-station", "--units", "3"};
    EXPECT_FALSE(ParseStationArguments(3, wrong, message, status));
    EXPECT_EQ(status, 64);
    const char* help[] = {"zubrel32-station", "--help"};
    // Help also returns no arguments, so a caller has to tell it from an error by the status; the
    // message then holds the usage text.
    EXPECT_FALSE(ParseStationArguments(2, help, message, status));
    EXPECT_EQ(status, 0);
    EXPECT_NE(message.find("--interface"), std::string::npos);
}

// The help ends by saying how ports are named, which this computer has, and where the record
// and the choices go, in lines a console 80 columns wide shows whole.
TEST(StationUsage, theHelpNamesThePortsAndWhereTheRecordGoesInLinesOf79ColumnsAtMost) {
    const std::string footer = zubrel::stationwindow::StationUsageFooter(
        "as the system names its network interfaces", {"eth0", "enx00e04c680001"},
        "$XDG_STATE_HOME/zubrel32", "/home/op/.config/zubrel32/station");
    const char* help[] = {"zubrel32-station", "--help"};
    std::string message;
    int status = -1;
    EXPECT_FALSE(ParseStationArguments(2, help, message, status, footer));
    EXPECT_EQ(status, 0);
    ASSERT_GE(message.size(), footer.size());
    EXPECT_EQ(message.substr(message.size() - footer.size() - 1), footer + "\n");
    for (const std::string& said : std::vector<std::string>{
             "Ports (--interface NAME, one unit behind each) are named as the system names\nits",
             "\"eth0\", \"enx00e04c680001\"", "in $XDG_STATE_HOME/zubrel32",
             "today\n" + zubrel::station::DefaultRecordPath() + ".",
             "/home/op/.config/zubrel32/station (not the ports of --start with --interface)"}) {
        EXPECT_NE(footer.find(said), std::string::npos) << said << " in\n" << footer;
    }
    std::istringstream lines(footer);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(' ') != std::string::npos) {
            EXPECT_LE(line.size(), 79u) << line;
        }
    }
}

}  // namespace

namespace zubrel::testing {
namespace {

// A scan names its port by the fixture's label, or goes to the selected tile, or to the one port.
TEST(StationScanTest, aSerialGoesToTheLabelledPortElseTheSelectedTileElseTheOnePort) {
    TempDir folder;
    ScriptedHost host;
    host.AddImage("/images/unit.BIN", "unit.BIN");
    stationwindow::StationConsole console(host, folder.File("station"));
    console.Begin({"/images/unit.BIN", {"eth1", "eth2"}, "", true, "required", "SN-[0-9]+"});
    ASSERT_TRUE(console.Start());
    EXPECT_EQ(host.run->choice.serial, station::SerialRule::Required);
    EXPECT_EQ(host.run->choice.serialPattern, "SN-[0-9]+");

    EXPECT_EQ(console.Scanned("SN-1"),
              "scan the port's label (PORT:NAME) first, or select its tile");
    EXPECT_EQ(console.Scanned("PORT:eth9"), "eth9: no such port at this station");
    EXPECT_EQ(console.Scanned("PORT:eth2"), "eth2: scan the unit's serial");
    EXPECT_EQ(console.Scanned("SN-2\r\n"), "eth2: serial SN-2 taken");
    console.SelectPort("eth1");
    EXPECT_EQ(console.Scanned("SN-3"), "eth1: serial SN-3 taken");
    EXPECT_EQ(console.Scanned("  "), "");
    ASSERT_EQ(host.run->actions.size(), 2u);
    EXPECT_EQ(host.run->actions[0].port, "eth2");
    EXPECT_EQ(host.run->actions[1].port, "eth1");
    EXPECT_EQ(host.run->actions[1].serial, "SN-3");
}

}  // namespace
}  // namespace zubrel::testing
