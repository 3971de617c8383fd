// What zubrel32-flash says about its own command line, before any command runs: help, usage
// errors with the program's name first and ranges as people write them, an unknown command
// named. The commands are stand-ins here, so nothing reaches a network.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/FlashCommandLine.h"

namespace zubrel::cli {
namespace {

struct Ran {
    std::string command;
    ProgramOptions program;
};

struct Said {
    int status = -1;
    std::string out;
    std::string err;
    Ran ran;
};

Said RunCommandLine(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "zubrel32-flash");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Said said;
    FlashCommands commands;
    commands.list = [&](const ListOptions&) { return said.ran.command = "list", 0; };
    commands.inspect = [&](const InspectOptions&) { return said.ran.command = "inspect", 0; };
    commands.program = [&](const ProgramOptions& options) {
        said.ran = {"program", options};
        return 0;
    };
    commands.station = [&](const StationOptions&) { return said.ran.command = "station", 0; };
    commands.record = [&](const RecordOptions&) { return said.ran.command = "record", 0; };
    std::ostringstream out;
    std::ostringstream err;
    said.status =
        RunFlashCommandLine(static_cast<int>(arguments.size()), argv.data(), commands, out, err);
    said.out = out.str();
    said.err = err.str();
    return said;
}

struct MessageCase {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    bool onStandardError;  // else standard output
    std::vector<std::string> says;
    std::vector<std::string> neverSays;
};

class CommandLineMessagesTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CommandLineMessagesTest, SaysWhatTheUserNeedsAndNoCommandRunsOnAnError) {
    const MessageCase& c = GetParam();
    const Said said = RunCommandLine(c.arguments);
    const std::string& text = c.onStandardError ? said.err : said.out;
    EXPECT_EQ(said.status, c.status);
    EXPECT_EQ(said.ran.command, "") << "a command ran";
    EXPECT_EQ(c.onStandardError ? said.out : said.err, "");
    for (const std::string& part : c.says) EXPECT_NE(text.find(part), std::string::npos) << text;
    for (const std::string& part : c.neverSays) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in:\n" << text;
    }
    // Every line of a message is the program's: it starts with its name, or continues an
    // indented list.
    if (c.onStandardError) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.rfind("zubrel32-flash: ", 0) == 0 || line.rfind("  ", 0) == 0) << line;
        }
    }
}

const std::vector<std::string> kMachineRanges = {"FLOAT", "0.100000", "86400.000000",
                                                 "in [",  "INT:",     "INT in"};

INSTANTIATE_TEST_SUITE_P(
    Messages, CommandLineMessagesTest,
    ::testing::Values(
        MessageCase{
            "recordHelpHasItsOwnExitStatuses",
            {"record", "--help"},
            0,
            false,
            {"Exit status: 0 the CSV was printed, 1 some lines of the record could not be read",
             "2 bad usage or the record cannot be\nread, 6 the CSV could not be written"},
            {"every target succeeded", "--expect-devices"}},
        MessageCase{"programHelpShowsRangesAndTheDeclinedQuestion",
                    {"program", "--help"},
                    0,
                    false,
                    {"--timeout SECONDS", "from 0.1 to 86400", "--expect-devices N",
                     "the question before --all was not\n       answered yes"},
                    kMachineRanges},
        MessageCase{"anUnknownCommandIsNamedWithTheCommands",
                    {"flash", "UNIT.BIN"},
                    2,
                    true,
                    {"\"flash\" is not a command",
                     "the commands are list, inspect, program, station and record"},
                    {"A subcommand is required"}},
        MessageCase{"noCommandAtAll", {}, 2, true, {"a command is needed: list, inspect"}, {}},
        MessageCase{"aTimeoutBelowTheRange",
                    {"program", "UNIT.BIN", "--timeout", "0"},
                    2,
                    true,
                    {"--timeout: \"0\" is not a number of seconds from 0.1 to 86400",
                     "zubrel32-flash: see zubrel32-flash program --help"},
                    kMachineRanges},
        MessageCase{"aTimeoutThatIsNoNumber",
                    {"program", "UNIT.BIN", "--timeout", "nan"},
                    2,
                    true,
                    {"--timeout: \"nan\" is not a number of seconds from 0.1 to 86400"},
                    {}},
        MessageCase{"aTimeoutWithoutEnd",
                    {"program", "UNIT.BIN", "--timeout", "inf"},
                    2,
                    true,
                    {"\"inf\" is not a number of seconds"},
                    {}},
        MessageCase{"noDevicesExpected",
                    {"program", "UNIT.BIN", "--expect-devices", "0"},
                    2,
                    true,
                    {"--expect-devices: \"0\" is not a whole number from 1 to 1048576"},
                    kMachineRanges},
        MessageCase{"aStationOfNoUnits",
                    {"station", "UNIT.BIN", "--interface", "eth0", "--units", "2.5"},
                    2,
                    true,
                    {"--units: \"2.5\" is not a whole number from 1 to 1048576",
                     "zubrel32-flash: see zubrel32-flash station --help"},
                    {}},
        MessageCase{"anUnknownOption",
                    {"program", "UNIT.BIN", "--frobnicate"},
                    2,
                    true,
                    {"--frobnicate"},
                    {}},
        MessageCase{"aMissingImage", {"inspect"}, 2, true, {"IMAGE is required"}, {}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.what; });

TEST(CommandLineRangesTest, TheEndsOfEachRangeAreTaken) {
    const Said lowest =
        RunCommandLine({"program", "UNIT.BIN", "--timeout", "0.1", "--expect-devices", "1"});
    EXPECT_EQ(lowest.status, 0) << lowest.err;
    EXPECT_EQ(lowest.ran.program.timeoutSeconds, 0.1);
    EXPECT_EQ(lowest.ran.program.expectDevices, 1);
    const Said highest = RunCommandLine({"program", "UNIT.BIN", "--timeout", "86400"});
    EXPECT_EQ(highest.status, 0) << highest.err;
    EXPECT_EQ(highest.ran.program.timeoutSeconds, 86400.0);
}

}  // namespace
}  // namespace zubrel::cli
