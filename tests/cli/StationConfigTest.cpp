// station --config: the file's settings under the options' own names, the command line winning;
// the file read as the password file is, and every mistake named with the file and its line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/FlashCommandLine.h"
#include "cli/StationConfigFile.h"
#include "support/TempDir.h"

namespace {

using zubrel::cli::ParseStationOptions;
using zubrel::cli::StationOptions;

// GoogleTest makes a new fixture for each test, so each starts with an empty folder and no file is
// left from another.
class StationConfigTest : public ::testing::Test {
protected:
    // Writes the file and returns its path. A second call with the same name replaces the first
    // file, so files needed together must have different names. The mode is set with chmod because
    // the umask would take bits away at creation: with 022, a wanted 0664 would become 0644.
    std::string Config(const std::string& text, mode_t mode = 0644,
                       const std::string& name = "line3.conf") {
        const std::string path = folder_.File(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is used.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    zubrel::testing::TempDir folder_;
};

// A full file that mixes quoted and bare values; the image's path has a space and so stands in
// quotes. The last line ends with a newline, which a test below needs when it adds a comment line
// to reach the greatest size.
const std::string kLine =
    "# line 3\n"
    "image = \"/srv/firmware/line 3.BIN\"\n"
    "interface = [\"enp1s0\", \"enp2s0\"]\n"
    "record = /var/lib/zubrel32/line3/station.jsonl\n"
    "password-file = /run/credentials/x/password\n"
    "listen = 127.0.0.1:8032\n"
    "control-token-file = /etc/zubrel32/station/line3.token\n"
    "timeout = 90\n"
    "json = true\n"
    "wait-for-ports = true\n"
    "image-sha256 = \"" +
    std::string(64, 'a') +
    "\"\n"
    "after-unit = \"/usr/bin/curl --fail -H 'Content-Type: application/json' --data-binary @- "
    "https://mes.example/api/units\"\n"
    "after-unit-timeout = 90\n";

// Reading everything at once also shows that no line disturbs the next, such as the list before
// the record.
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
    EXPECT_TRUE(options.waitForPorts);
    EXPECT_EQ(options.imageSha256, std::string(64, 'a'));
    // Inside double quotes the single quotes, the "@-" and the colons are plain text and reach the
    // option unchanged.
    EXPECT_EQ(options.afterUnit,
              "/usr/bin/curl --fail -H 'Content-Type: application/json' --data-binary @- "
              "https://mes.example/api/units");
    EXPECT_EQ(options.afterUnitTimeoutSeconds, 90);
}

// The unit names the password's credential beside the config; a technician tries another port.
TEST_F(StationConfigTest, anOptionGivenBesideTheConfigWins) {
    StationOptions options;
    std::string error;
    // One option stands before --config and two arguments after it, so the command line has to win
    // whatever the order.
    ASSERT_TRUE(
        ParseStationOptions({"--password-file", "/run/credentials/unit/password", "--config",
                             Config(kLine), "--interface", "enp9s0", "other.BIN"},
                            options, error))
        << error;
    EXPECT_EQ(options.passwordFile, "/run/credentials/unit/password");
    // A list given on the command line replaces the file's list as a whole: enp9s0 alone, not
    // added to enp1s0 and enp2s0.
    EXPECT_EQ(options.interfaces, std::vector<std::string>{"enp9s0"});
    EXPECT_EQ(options.image, "other.BIN");
    // What the command line leaves out still comes from the file.
    EXPECT_EQ(options.listen, "127.0.0.1:8032");
}

// `interface` may be repeated and each line adds a port, in the file's order. "yes" and "On" count
// as true like the plain word, and the [station] heading changes nothing about the names under it.
TEST_F(StationConfigTest, aStationSectionAndRepeatedLinesReadAsTheOptions) {
    StationOptions options;
    std::string error;
    ASSERT_TRUE(ParseStationOptions(
        {"--config", Config("[station]\nimage=/a.BIN\ninterface=eth0\ninterface=eth1\njson=yes\n"
                            "wait-for-ports=On\n")},
        options, error))
        << error;
    EXPECT_EQ(options.image, "/a.BIN");
    EXPECT_EQ(options.interfaces, (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_TRUE(options.json);
    EXPECT_TRUE(options.waitForPorts);
}

// TOML as an editor that knows it writes it, and the INI form with its comments and CRLF lines.
TEST_F(StationConfigTest, aListOverSeveralLinesAndBareValuesWithCommentsAreRead) {
    // Four spellings of the same settings: a TOML list with comments and a comma after its last
    // entry, repeated lines with CRLF ends, a list parted by commas and one parted by spaces. The
    // apostrophe in "this week's" is inside a comment and must not be taken for an opening quote.
    for (const char* text : {
             "[station]\n"
             "image = '/srv/firmware/a.BIN'  # this week's\n"
             "interface = [\n"
             "    \"enp1s0\",  # the left fixture\n"
             "    \"enp2s0\",\n"
             "]\n"
             "timeout = 2.5\n"
             "json = false\n",
             "image = /srv/firmware/a.BIN # this week's\r\n"
             "interface = enp1s0\r\n"
             "interface = \"enp2s0\"\r\n"
             "timeout = 2.5\r\n",
             "image = /srv/firmware/a.BIN\ninterface = enp1s0, enp2s0\ntimeout = 2.5\njson = no\n",
             "image = /srv/firmware/a.BIN\ninterface = enp1s0 enp2s0 # the fixtures\n"
             "timeout = 2.5\n",
         }) {
        // New for each text, so that the ports of one round cannot add to the next.
        StationOptions options;
        std::string error;
        ASSERT_TRUE(ParseStationOptions({"--config", Config(text)}, options, error))
            << text << error;
        EXPECT_EQ(options.image, "/srv/firmware/a.BIN") << text;
        // Any carriage return left on a value would show here as a different name.
        EXPECT_EQ(options.interfaces, (std::vector<std::string>{"enp1s0", "enp2s0"})) << text;
        // 2.5 has an exact binary form, so comparing for equality is sound.
        EXPECT_EQ(options.timeoutSeconds, 2.5) << text;
        EXPECT_FALSE(options.json) << text;
    }
}

// A line that must trace every unit, and how far back the once-only rule looks.
TEST_F(StationConfigTest, theRecordsSettingsReadAsTheirOptions) {
    // `days` is optional because no setting and a setting of 0 are different answers, and the
    // comparison below keeps them apart.
    struct Case {
        std::string text;
        bool required;
        std::optional<int> days;
    };
    // The empty text gives the defaults: no record required and no number of days chosen.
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
    // 0 is the smallest number of days that the cases here show accepted; -1 is refused, and the
    // message must name the setting.
    EXPECT_FALSE(ParseStationOptions(
        {"--config", Config("image=/a.BIN\ninterface=eth0\npassed-lookback-days=-1\n")}, options,
        error));
    EXPECT_NE(error.find("passed-lookback-days"), std::string::npos) << error;
}

// A serial per unit and its pattern, from the file as from the command line.
TEST_F(StationConfigTest, theSerialSettingsReadAsTheirOptions) {
    StationOptions options;
    std::string error;
    ASSERT_TRUE(ParseStationOptions({"--config", Config("image=/a.BIN\ninterface=eth0\n"
                                                        "serial = \"required\"\n"
                                                        "serial-pattern = \"SN-[0-9]{4}\"\n")},
                                    options, error))
        << error;
    EXPECT_EQ(options.serial, "required");
    EXPECT_EQ(options.serialPattern, "SN-[0-9]{4}");
    // A separate object, so that nothing from the accepted file plays a part in the refusal.
    StationOptions refused;
    EXPECT_FALSE(ParseStationOptions(
        {"--config", Config("image=/a.BIN\ninterface=eth0\nserial = \"always\"\n")}, refused,
        error));
    EXPECT_NE(error.find("serial"), std::string::npos) << error;
}

// The file must not be a way round the checks of the command line. The cases are an unknown name,
// a number below its range, a timeout that parses as a number but has no end, a config within a
// config, the section of another command and a missing image.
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
        // Looks for the one word that a reader needs to find the mistake; the full wording is
        // checked in the next test but one group of cases further down.
        EXPECT_NE(error.find(bad.said), std::string::npos) << bad.text << " said: " << error;
    }
    StationOptions options;
    std::string error;
    // A config that was asked for by name must exist: its absence is an error, not a reason to go
    // on with defaults.
    EXPECT_FALSE(ParseStationOptions({"--config", folder_.File("missing.conf")}, options, error));
}

// Each mistake as the file's line and the words after "PATH:LINE: ".
TEST_F(StationConfigTest, everyMistakeNamesTheFileAndItsLine) {
    // `line` counts from 1 and is where the reader has to make the change, which is not always
    // where the parser noticed the mistake.
    struct Case {
        const char* text;
        int line;
        const char* said;
    };
    for (const Case& bad : {
             Case{"image = \"/a.BIN\"\ninterface = eth0\nunits = ten\n", 3,
                  "units: \"ten\" is not a whole number from 1 to 1048576"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\ntimeout = 0.05\n", 3,
                  "timeout: \"0.05\" is not a number of seconds from 0.1 to 86400"},
             Case{"image = \"/a.BIN\"\ninterface = [\"enp1s0\", \"enp2s0\"\nlisten = "
                  "127.0.0.1:8032\n",
                  2, "the list of \"interface\" is not closed before line 3: end it with ]"},
             Case{"image = \"/a.BIN\"\ninterface = [\"enp1s0\",\n  \"enp2s0\"\n# the end\n", 2,
                  "the list of \"interface\" is not closed: end it with ]"},
             Case{"interface = eth0\nimage = \"/srv/firmware/line3.BIN\nrecord = \"/r.jsonl\"\n", 2,
                  "the quote that begins the value of \"image\" is not closed: end the value "
                  "with \""},
             Case{"image = \"/a.BIN\"\ninterface = 5\n", 2,
                  "interface: 5 is not a name in quotes nor a list of them"},
             Case{"image = \"/a.BIN\"\ninterface = [\n  \"eth0\",\n  5,\n]\n", 4,
                  "interface: 5 is not a name in quotes"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\ninterface = 5\n", 3,
                  "interface: 5 is not a name in quotes"},
             Case{"image = \"/a.BIN\"\nrecord = 5\ninterface = eth0\n", 2,
                  "record: 5 is not text: put it in quotes"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\nimage = \"/b.BIN\"\n", 3,
                  "\"image\" is set twice: first on line 1; give it once"},
             Case{"image = \"/a.BIN\"\n[station]\ninterface = eth0\nimage = \"/b.BIN\"\n", 4,
                  "\"image\" is set twice: first on line 1; give it once"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\njson = sometimes\n", 3,
                  "json: \"sometimes\" is not true or false"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\njson = 2\n", 3,
                  "json: 2 is not true or false"},
             Case{"image = \"/a.BIN\"\ninterface = eth0\npassword_file = \"/x\"\n", 3,
                  "unknown setting \"password_file\" (did you mean \"password-file\"?)"},
             Case{"image = \"/a.BIN\"\n\n[program]\ninterface = eth0\n", 3,
                  "unknown section [program]: the settings stand at the top or under [station]"},
             Case{"image = \"/a.BIN\" junk\n", 1, "expected a comment or whitespace"},
         }) {
        StationOptions options;
        std::string error;
        const std::string path = Config(bad.text);
        EXPECT_FALSE(ParseStationOptions({"--config", path}, options, error)) << bad.text;
        const std::string where = path + ":" + std::to_string(bad.line) + ": ";
        // Position 0 makes this a check that the message begins with the place, not merely that it
        // holds it somewhere.
        EXPECT_EQ(error.rfind(where, 0), 0U) << bad.text << " said: " << error;
        EXPECT_NE(error.find(bad.said), std::string::npos) << bad.text << " said: " << error;
    }
}

// Refused with the reason, at once: what is not a regular file is never read, so that a FIFO
// cannot hold the start and /dev/zero cannot fill the memory.
TEST_F(StationConfigTest, theFileIsReadAsThePasswordFileIs) {
    // Opening a FIFO for reading normally blocks until something opens it for writing, and here
    // nothing does.
    const std::string fifo = folder_.File("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A reader that waits on the FIFO is let go after 5 s, to fail here instead of hanging.
    std::promise<void> done;
    // Waits at most 5 s for the signal that the cases are done and returns at once when it comes.
    std::thread unblock([&fifo, finished = done.get_future()] {
        if (finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return;
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails
        // when nobody reads, and the thread ends either way. If a reader is waiting, the open lets
        // it go on and the close gives it the end of the file.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    });
    const std::string folder = folder_.File("line3.d");
    std::filesystem::create_directory(folder);
    // Exactly the greatest size: one byte less of "#", then the newline. The case that adds
    // another "#" is one byte over, so it tests the limit itself.
    const std::string longest = std::string(zubrel::cli::kLongestStationConfig - 1, '#') + "\n";
    struct Case {
        std::string path;
        const char* said;
    };
    // The whole table is built before the first round, so its files exist side by side and need
    // names of their own. 0664 lets the group write and 0606 lets others, and each alone is enough
    // for a refusal.
    for (const Case& bad : {
             Case{fifo, "it is not a regular file"},
             Case{"/dev/zero", "it is not a regular file"},
             Case{folder, "it is a directory, not a file"},
             Case{Config(longest + "#", 0644, "long.conf"), "it is larger than 64 KiB"},
             Case{Config(kLine, 0664, "group.conf"),
                  "its permission bits (0664) let its group or others change it"},
             Case{Config(kLine, 0606, "world.conf"), "its permission bits (0606)"},
         }) {
        const auto started = std::chrono::steady_clock::now();
        StationOptions options;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT would return past the join below, and destroying a
        // thread that is still joinable ends the whole program.
        EXPECT_FALSE(ParseStationOptions({"--config", bad.path}, options, error)) << bad.path;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        // The 2 s are well under the 5 s after which the thread frees a blocked reader, so a
        // reader that waited on the FIFO fails here even though it came back.
        EXPECT_LT(took.count(), 2.0) << bad.path;
        EXPECT_NE(error.find("the config file " + bad.path + " cannot be used: " + bad.said),
                  std::string::npos)
            << error;
    }
    // Must come before the join, which would otherwise sit out the rest of the 5 s.
    done.set_value();
    unblock.join();

    // Only the name with .txt exists at this point, since the files above had other names. The
    // Config calls that follow create line3.conf, so they must stay below this check.
    std::ofstream(folder_.File("line3.conf.txt")) << kLine;
    StationOptions options;
    std::string error;
    EXPECT_FALSE(ParseStationOptions({"--config", folder_.File("line3.conf")}, options, error));
    EXPECT_NE(error.find("it does not exist, but " + folder_.File("line3.conf.txt") + " does"),
              std::string::npos)
        << error;

    // Readable by all is how the service's own user reads it; a file of exactly 64 KiB is read.
    EXPECT_TRUE(ParseStationOptions({"--config", Config(kLine, 0644)}, options, error)) << error;
    std::string fullest = kLine;
    // One comment line fills the file up to the limit: the text so far, the "#" characters and one
    // newline add up to exactly kLongestStationConfig.
    fullest += std::string(zubrel::cli::kLongestStationConfig - fullest.size() - 1, '#') + "\n";
    EXPECT_TRUE(ParseStationOptions({"--config", Config(fullest)}, options, error)) << error;
}

// What `station --help` says of --config, and the station's options it lists.
std::string StationHelp() {
    // argv holds pointers to characters that may be changed, so the words live in strings of their
    // own that outlast the call. The null at the end follows the convention of main and is not
    // counted in the 3.
    std::string program = "zubrel32-flash";
    std::string command = "station";
    std::string help = "--help";
    std::vector<char*> argv{program.data(), command.data(), help.data(), nullptr};
    std::ostringstream out;
    std::ostringstream err;
    // The commands are left empty because asking for help runs none of them.
    zubrel::cli::RunFlashCommandLine(3, argv.data(), zubrel::cli::FlashCommands{}, out, err);
    return out.str();
}

// Turns each run of spaces and line breaks into one space, so that a phrase is found even where
// the text was wrapped in the middle of it.
std::string OneLine(std::string text) { return std::regex_replace(text, std::regex("\\s+"), " "); }

// A new option of the station is one line of kStationConfigNames, and the help lists that list.
TEST(StationConfigNames, everyOptionOfTheStationIsANameAndTheHelpListsThemAll) {
    const std::string help = StationHelp();
    std::vector<std::string> options;
    // Matches a line that starts with exactly two spaces and then the dashes, which is where the
    // help begins an option. An option mentioned within a description is not taken.
    const std::regex option("\\n  (--[a-z0-9-]+)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it) {
        // Drops the two dashes: "--timeout" becomes "timeout", the form used in the file.
        const std::string name = (*it)[1].str().substr(2);
        // These two are no settings: the help is not an option of a run, and a config cannot name
        // another.
        if (name != "help" && name != "config") options.push_back(name);
    }
    std::vector<std::string> names;
    for (const zubrel::cli::ConfigName& name : zubrel::cli::kStationConfigNames) {
        // The image is given without dashes on the command line, so the help has no option line
        // for it.
        if (std::string(name.name) != "image") names.push_back(name.name);
    }
    // The help and the list may have different orders, so both are sorted. Sorting keeps
    // duplicates, so a name listed twice on one side still shows.
    std::sort(options.begin(), options.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(options, names);
    EXPECT_NE(OneLine(help).find("the names are " + zubrel::cli::StationConfigNameList() + ";"),
              std::string::npos)
        << help;
}

// Reads from the source folder that the build passes in. A file that cannot be opened gives an
// empty text, which NamesIn then reports as a phrase not found.
std::string SourceFile(const std::string& name) {
    std::ifstream file(std::string(ZUBREL32_SOURCE_DIR) + "/" + name);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The guide's and the manual page's lists of names, as `marks` around each name writes them.
std::string NamesIn(const std::string& text, const std::string& after, const std::string& mark) {
    // Flattened first, so `after` has to be written with single spaces even where the document
    // breaks the line.
    const std::string flat = OneLine(text);
    const std::size_t start = flat.find(after);
    // Returned as the result, so the failed comparison prints which phrase has gone from the
    // document.
    if (start == std::string::npos) return "(\"" + after + "\" not found)";
    // The names are expected in the first brackets after the phrase, up to the next ")". A closing
    // bracket inside the list would cut it short.
    const std::size_t open = flat.find('(', start);
    const std::size_t close = flat.find(')', open);
    std::string names;
    const std::string list = flat.substr(open, close - open);
    // `mark` goes into the pattern as it is, so a character with a meaning there must come
    // escaped: the manual page's star is passed as "\\*".
    const std::regex name(mark + "([a-z0-9-]+)" + mark);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name);
         it != std::sregex_iterator(); ++it) {
        // Joined with a comma and a space, as StationConfigNameList writes them: `image`,
        // `interface` in backticks becomes "image, interface".
        names += (names.empty() ? "" : ", ") + (*it)[1].str();
    }
    return names;
}

// The texts are compared as they stand, without sorting, so a new name must be added to both
// documents in the same place as in the list.
TEST(StationConfigNames, theServiceGuideAndTheManualPageListEveryName) {
    EXPECT_EQ(NamesIn(SourceFile("docs/station-service.md"), "options without their dashes", "`"),
              zubrel::cli::StationConfigNameList());
    EXPECT_EQ(NamesIn(SourceFile("packaging/man/zubrel32-flash.1.scd"),
                      "settings from _PATH_, a line per option", "\\*"),
              zubrel::cli::StationConfigNameList());
}

}  // namespace
