// station --config: the file's settings under the options' own names, the command line winning.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "cli/FlashCommandLine.h"
#include "support/TempDir.h"

namespace {

using zubrel::cli::ParseStationOptions;
using zubrel::cli::StationOptions;

class StationConfigTest : public ::testing::Test {
protected:
    std::string Config(const std::string& text) {
        const std::string path = folder_.File("line3.conf");
        std::ofstream(path) << text;
        return path;
    }
    zubrel::testing::TempDir folder_;
};

constexpr char kLine[] =
    "# line 3\n"
    "image = \"/srv/firmware/line 3.BIN\"\n"
    "interface = [\"enp1s0\", \"enp2s0\"]\n"
    "record = /var/lib/zubrel32/line3/station.jsonl\n"
    "password-file = /run/credentials/x/password\n"
    "listen = 127.0.0.1:8032\n"
    "control-token-file = /etc/zubrel32/station/line3.token\n"
    "timeout = 90\n"
    "json = true\n";

TEST_F(StationConfigTest, everySettingIsReadUnderItsOptionsName) {
    StationOptions options;
    std::string error;
    ASSERT_TRUE(ParseStationOptions({"--config", Config(kLine)}, options, error)) << error;
    EXPECT_EQ(options.image, "/srv/firmware/line 3.BIN");
    EXPECT_EQ(options.interfaces, (std::vector<std::string>{"enp1s0", "enp2s0"}));
    EXPECT_EQ(options.record, "/var/lib/zubrel32/line3/station.jsonl");
    EXPECT_EQ(options.passwordFile, "/run/credentials/x/password");
    EXPECT_EQ(options.listen, "127.0.0.1:8032");
    EXPECT_EQ(options.controlTokenFile, "/etc/zubrel32/station/line3.token");
    EXPECT_EQ(options.timeoutSeconds, 90);
    EXPECT_TRUE(options.json);
}

// The unit names the password's credential beside the config; a technician tries another port.
TEST_F(StationConfigTest, anOptionGivenBesideTheConfigWins) {
    StationOptions options;
    std::string error;
    ASSERT_TRUE(
        ParseStationOptions({"--password-file", "/run/credentials/unit/password", "--config",
                             Config(kLine), "--interface", "enp9s0", "other.BIN"},
                            options, error))
        << error;
    EXPECT_EQ(options.passwordFile, "/run/credentials/unit/password");
    EXPECT_EQ(options.interfaces, std::vector<std::string>{"enp9s0"});
    EXPECT_EQ(options.image, "other.BIN");
    EXPECT_EQ(options.listen, "127.0.0.1:8032");
}

TEST_F(StationConfigTest, aStationSectionAndRepeatedLinesReadAsTheOptions) {
    StationOptions options;
    std::string error;
    ASSERT_TRUE(ParseStationOptions(
        {"--config", Config("[station]\nimage=/a.BIN\ninterface=eth0\ninterface=eth1\n")}, options,
        error))
        << error;
    EXPECT_EQ(options.image, "/a.BIN");
    EXPECT_EQ(options.interfaces, (std::vector<std::string>{"eth0", "eth1"}));
}

// A line that must trace every unit, and how far back the once-only rule looks.
TEST_F(StationConfigTest, theRecordsSettingsReadAsTheirOptions) {
    struct Case {
        std::string text;
        bool required;
        std::optional<int> days;
    };
    for (const Case& given : {
             Case{"", false, std::nullopt},
             Case{"record-required = yes\npassed-lookback-days = 30\n", true, 30},
             Case{"record-required = no\npassed-lookback-days = 0\n", false, 0},
         }) {
        StationOptions options;
        std::string error;
        ASSERT_TRUE(ParseStationOptions(
            {"--config", Config("image=/a.BIN\ninterface=eth0\n" + given.text)}, options, error))
            << error;
        EXPECT_EQ(options.recordRequired, given.required) << given.text;
        EXPECT_EQ(options.passedLookbackDays, given.days) << given.text;
    }
    StationOptions options;
    std::string error;
    EXPECT_FALSE(ParseStationOptions(
        {"--config", Config("image=/a.BIN\ninterface=eth0\npassed-lookback-days=-1\n")}, options,
        error));
    EXPECT_NE(error.find("passed-lookback-days"), std::string::npos) << error;
}

TEST_F(StationConfigTest, whatTheCommandLineRefusesTheFileCannotSay) {
    struct Case {
        const char* text;
        const char* said;
    };
    for (const Case& bad : {
             Case{"image=/a.BIN\ninterface=eth0\npassword_file=/x\n", "password_file"},
             Case{"image=/a.BIN\ninterface=eth0\nunits=0\n", "units"},
             Case{"image=/a.BIN\ninterface=eth0\ntimeout=inf\n", "timeout"},
             Case{"image=/a.BIN\ninterface=eth0\nconfig=/other\n", "config"},
             Case{"[program]\nimage=/a.BIN\n", "program"},
             Case{"interface=eth0\n", "IMAGE"},
         }) {
        StationOptions options;
        std::string error;
        EXPECT_FALSE(ParseStationOptions({"--config", Config(bad.text)}, options, error))
            << bad.text;
        EXPECT_NE(error.find(bad.said), std::string::npos) << bad.text << " said: " << error;
    }
    StationOptions options;
    std::string error;
    EXPECT_FALSE(ParseStationOptions({"--config", folder_.File("missing.conf")}, options, error));
}

}  // namespace
