// What zubrel32-flash prints: JSON Lines that a script can read one object at a time, progress
// thinned to about ten events a second, and plain text without escape codes off a terminal.
#include <gtest/gtest.h>

#include <chrono>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Report.h"
#include "cli/ReportingWindow.h"
#include "devicelink/FlashSession.h"
#include "devicelink/StatusTexts.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel::cli {
namespace {

// A report writing into a temporary file, read back as lines.
class Captured {
public:
    // A file from tmpfile has no name to clean up and is deleted when it is closed.
    Captured() : file_(std::tmpfile()) {}
    // Each test declares its Captured before the report that writes to it. Locals go in reverse
    // order, so the report is gone before the file closes; swapping the two would leave the report
    // with a closed file.
    ~Captured() { std::fclose(file_); }
    // A copy would close the same file a second time.
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    // Lent to the report; the closing stays with this class.
    std::FILE* File() const { return file_; }
    // Reads from the start on each call and leaves the position at the end, so a test can call it,
    // or Events, more than once and get the full text each time.
    std::vector<std::string> Lines() const {
        // What the report wrote may still sit in the stream's buffer, and a stream must be flushed
        // or repositioned between writing and reading.
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        // `c` is an int because EOF must differ from every byte: in a signed char, the byte 0xFF
        // would look like the end.
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_))
            text += static_cast<char>(c);
        std::vector<std::string> lines;
        std::istringstream in(text);
        // getline drops the line ends, and the last "\n" adds no empty line. An empty line in the
        // middle would be kept.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<nlohmann::json> Events() const {
        std::vector<nlohmann::json> events;
        // parse throws on a line that is not one whole JSON value, an empty line included, so an
        // event split over two lines fails the test here.
        for (const std::string& line : Lines()) events.push_back(nlohmann::json::parse(line));
        return events;
    }

private:
    std::FILE* file_;
};

// Handed to the reports and expected back unchanged; no test here computes it.
constexpr char kSha256[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// `devices` is how many devices share the address, and an empty `mac` means that the link-layer
// address is not known.
AnsweringDevice Answered(const std::string& address, const std::string& interfaceName, int devices,
                         const std::string& mac = "") {
    AnsweringDevice unit;
    unit.address = address;
    unit.interfaceName = interfaceName;
    unit.mac = mac;
    unit.devices = devices;
    return unit;
}

// The last field, the link-layer address, is empty, so the events of this unit must have no "mac"
// key. The exact comparisons of the start event below would show one.
const UnitName kUnit11{"198.18.0.11", "eth1", ""};

TEST(JsonLinesReportTest, EveryEventIsOneObjectOnALineWithItsFields) {
    Captured out;
    auto report = MakeJsonLinesReport(out.File());
    report->Answer(Answered("198.18.0.11", "eth1", 2));
    report->Start(kUnit11, 512, kSha256);
    report->Status(kUnit11, "Now Programming Address = 0000");  // not an event
    report->Progress(kUnit11, 256, 512);
    // The `true` beside the outcome is what turns into the reason "silence"; with `false`, as in
    // the success further down, the event has no reason.
    report->Result({kUnit11, {ProgramOutcome::TransferError, true}, 61.5});
    report->Image({"a.BIN", 300, true, 512, 2, true, "SNMP Version : 2008-02-20", kSha256,
                   131188, 100, false, ""});

    std::vector<nlohmann::json> events = out.Events();
    // Six calls were made, and the status text is the one that must leave no line.
    ASSERT_EQ(events.size(), 5u);
    // Every event is stamped with the time, in UTC to the millisecond.
    const std::regex utcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // The loop takes each event by reference and removes its time once checked, so that the
    // comparisons below can be of whole objects.
    for (nlohmann::json& event : events) {
        EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(), utcMillis)) << event;
        event.erase("time");
    }
    // Comparing the whole object also catches a key too many, which a look at single fields would
    // miss.
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "answer"},
                                         {"address", "198.18.0.11"},
                                         {"interface", "eth1"},
                                         {"devices", 2}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"event", "start"},
                                         {"address", "198.18.0.11"},
                                         {"interface", "eth1"},
                                         {"sha256", kSha256}}));
    EXPECT_EQ(events[2]["accepted"], 256);
    EXPECT_EQ(events[2]["total"], 512);
    EXPECT_EQ(events[3]["outcome"], "transfer-error");
    EXPECT_EQ(events[3]["text"], status::kTransferError);
    EXPECT_EQ(events[3]["reason"], "silence");
    EXPECT_DOUBLE_EQ(events[3]["seconds"].get<double>(), 61.5);
    // The 512 bytes of payload make 2 blocks of 256. The version text was passed to Image too, yet
    // it is not among the event's keys.
    EXPECT_EQ(events[4], (nlohmann::json{{"event", "image"},
                                         {"path", "a.BIN"},
                                         {"bytes", 300},
                                         {"file_bytes", 131188},
                                         {"unsent", 100},
                                         {"signature", true},
                                         {"payload", 512},
                                         {"blocks", 2},
                                         {"sha256", kSha256}}));
    // Each line leads with its kind, so a reader can dispatch before parsing the rest.
    for (const std::string& line : out.Lines()) EXPECT_EQ(line.rfind("{\"event\":", 0), 0u);
}

// 131072 bytes in steps of 256 are 512 calls, made without a pause, so nearly all of them fall
// inside one thinning interval and must be dropped.
TEST(JsonLinesReportTest, ProgressIsThinnedButTheLastStepAlwaysShows) {
    Captured out;
    auto report = MakeJsonLinesReport(out.File());
    report->Start(kUnit11, 131072, kSha256);
    for (std::int32_t accepted = 256; accepted <= 131072; accepted += 256) {
        report->Progress(kUnit11, accepted, 131072);
    }
    const std::vector<nlohmann::json> events = out.Events();
    // The start, the first step and the last are certain. A fourth event is allowed for a machine
    // slow enough that the loop outlasts one interval of about a tenth of a second.
    ASSERT_GE(events.size(), 3u);
    EXPECT_LE(events.size(), 4u);  // the start, the first step, perhaps one more, the last
    // The first step is written at once and does not wait for an interval to pass.
    EXPECT_EQ(events[1]["accepted"], 256);
    EXPECT_EQ(events.back()["accepted"], 131072);
}

// JSON text must be UTF-8, and by default nlohmann's dump throws on a string that is not. The
// report has to write such a path all the same, since a file name on Linux can hold nearly any
// byte.
TEST(JsonLinesReportTest, ASuccessHasNoReasonAndAPathThatIsNoUtf8StillMakesJson) {
    Captured out;
    auto report = MakeJsonLinesReport(out.File());
    report->Result({{"198.18.0.12", "eth0", ""}, {ProgramOutcome::Succeeded, false}, 0.25});
    // The byte 0xFF never occurs in UTF-8. The escape ends at the dot, because "." is no
    // hexadecimal digit.
    report->Image({std::string("bad\xff.BIN"), 0, false, 0, 0, false, "File Format Error!!", "", 0, 0, false, ""});
    const std::vector<nlohmann::json> events = out.Events();
    // Getting here means that both lines parsed. How the bad byte is written is left open.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].contains("reason"));
    EXPECT_EQ(events[0]["outcome"], "succeeded");
}

TEST(TextReportTest, OffATerminalPrintsPlainLinesWithoutEscapeCodes) {
    Captured out;
    // The second argument turns on the live lines of a terminal, the third the form of a listing.
    // Both are off here, as when the output goes to a file or a pipe.
    auto report = MakeTextReport(out.File(), false, false);
    report->Answer(Answered("198.18.0.11", "eth1", 1));
    report->Start(kUnit11, 512, kSha256);
    report->Status(kUnit11, "Now Programming Address = 0000");
    report->Progress(kUnit11, 512, 512);
    report->Result({kUnit11, {ProgramOutcome::IncorrectRom, false}, 1.0});
    report->Summary({{kUnit11, {ProgramOutcome::IncorrectRom, false}, 1.0}});

    std::string all;
    for (const std::string& line : out.Lines()) all += line + "\n";
    // Terminal sequences begin with the ESC character, so looking for this one byte covers colours
    // and cursor moves alike.
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    EXPECT_NE(all.find("198.18.0.11: answered on eth1"), std::string::npos);
    EXPECT_NE(all.find("198.18.0.11 on eth1: Incorrect ROM for this product!!"), std::string::npos);
    EXPECT_NE(all.find("incorrect-rom"), std::string::npos);
    // The passing status text has no place in plain output, where it could not be overwritten and
    // would fill a log.
    EXPECT_EQ(all.find("Now Programming Address"), std::string::npos);
}

TEST(TextReportTest, AListingIsAUnitPerLineWithItsInterfaceThenTheCount) {
    Captured out;
    auto report = MakeTextReport(out.File(), false, true);
    report->Answer(Answered("198.18.0.11", "eth0", 1, "02:00:00:00:00:0a"));
    report->Answer(Answered("198.18.0.11", "eth1", 1, "02:00:00:00:00:0b"));
    // One unit heard through two ports is one line that names both, unlike the two units above,
    // which share an address but differ in link-layer address.
    AnsweringDevice bothPorts = Answered("198.18.0.13", "eth0", 1, "02:00:00:00:00:0d");
    bothPorts.alsoThrough = {"eth1"};
    report->Answer(bothPorts);
    // Without an interface the column holds "-", so the address is never followed by nothing.
    report->Answer(Answered("198.18.0.12", "", 1));
    report->Answer(Answered("198.18.0.111", "eth0", 2));
    AnsweringDevice unknown = Answered("198.18.0.14", "eth1", 1);
    unknown.ambiguous = true;
    report->Answer(unknown);
    report->DeviceCount(7);
    EXPECT_EQ(
        out.Lines(),
        (std::vector<std::string>{
            "198.18.0.11      eth0  02:00:00:00:00:0a", "198.18.0.11      eth1  02:00:00:00:00:0b",
            "198.18.0.13      eth0, eth1  02:00:00:00:00:0d", "198.18.0.12      -",
            "198.18.0.111     eth0  (2 devices at this address: an address clash)",
            "198.18.0.14      eth1  (one unit or several: unknown link-layer address)",
            "7 devices"}));
}

// Two units at one address behind two ports stay apart: each event names its port and, where
// known, its link-layer address, and each unit's progress is thinned on its own.
TEST(JsonLinesReportTest, UnitsAtOneAddressBehindTwoPortsStayApart) {
    Captured out;
    auto report = MakeJsonLinesReport(out.File());
    // The address is the same in both names, so a report that kept its state by address alone
    // would mix the two units up.
    const UnitName first{"198.18.0.111", "eth0", "02:00:00:00:00:0a"};
    const UnitName second{"198.18.0.111", "eth1", "02:00:00:00:00:0b"};
    report->Start(first, 512, kSha256);
    report->Start(second, 512, kSha256);
    // Both steps come within one thinning interval. If the interval were shared, the second would
    // be dropped and five events would be left instead of six.
    report->Progress(first, 256, 512);
    report->Progress(second, 256, 512);
    report->Result({first, {ProgramOutcome::Succeeded, false}, 1.0});
    report->Result({second, {ProgramOutcome::FlashFailed, false}, 1.0});

    const std::vector<nlohmann::json> events = out.Events();
    ASSERT_EQ(events.size(), 6u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The calls above alternate between the units, so even events belong to the first and odd
        // ones to the second. A new call must keep that order.
        const UnitName& unit = i % 2 == 0 ? first : second;
        EXPECT_EQ(events[i]["address"], unit.address) << events[i];
        EXPECT_EQ(events[i]["interface"], unit.interfaceName) << events[i];
        EXPECT_EQ(events[i]["mac"], unit.mac) << events[i];
    }
    EXPECT_EQ(events[3]["event"], "progress");  // the second unit's first step is not thinned
    EXPECT_EQ(events[5]["outcome"], "flash-failed");
}

TEST(TextReportTest, ALiveTerminalRewritesOneLinePerDevice) {
    Captured out;
    auto report = MakeTextReport(out.File(), true, false);
    report->Start(kUnit11, 512, kSha256);
    report->Start({"198.18.0.12", "eth1", ""}, 512, kSha256);
    // The drawing happens beside the calls, not in them. Without this wait the result could come
    // before both lines were drawn, and there would be nothing to move back over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the painter's first drawing
    report->Result({kUnit11, {ProgramOutcome::Succeeded, false}, 1.0});
    report->Summary({});
    std::string all;
    for (const std::string& line : out.Lines()) all += line + "\n";
    EXPECT_NE(all.find("\x1b[2A"), std::string::npos);  // back up over both lines
    EXPECT_NE(all.find("Succeed !!"), std::string::npos);
}

}  // namespace
}  // namespace zubrel::cli

namespace zubrel::cli {
namespace {

// A report whose output cannot take its lines goes on, and says so at the end.
TEST(ReportWriteTest, AFullDiskIsNotedAndTheReportGoesOn) {
    // Linux opens /dev/full like any file but fails each write to it with "no space left", which
    // gives a full disk without filling one.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto report = MakeJsonLinesReport(full);
    // Creating the report writes nothing that could fail.
    EXPECT_FALSE(report->WriteFailed());
    report->Start(kUnit11, 512, kSha256);
    report->Result({kUnit11, {ProgramOutcome::Succeeded, false}, 0.5});
    // Asked before fclose. Two short lines do not fill a stream's buffer, so the failure can show
    // here only if the report flushes its output itself.
    EXPECT_TRUE(report->WriteFailed());
    std::fclose(full);
}

}  // namespace
}  // namespace zubrel::cli

namespace zubrel::cli {
namespace {

// The host's time zone set to `zone` (a POSIX TZ string) for as long as it lives.
class TimeZone {
public:
    // Keeps the old setting first, then switches. The environment belongs to the whole process, so
    // one of these must not be made or destroyed while another thread reads it.
    explicit TimeZone(const std::string& zone) {
        const char* old = std::getenv("TZ");
        // Copied now, because the pointer from getenv may no longer be valid once the variable
        // changes.
        if (old != nullptr) old_ = old;
        // Tells an unset TZ from an empty one, which would both leave old_ empty. On POSIX they
        // differ: unset means the system's own zone.
        had_ = old != nullptr;
        Set(zone, true);
    }
    // Runs on every way out of the test, a failed ASSERT included, so the tests after it get their
    // zone back.
    ~TimeZone() { Set(old_, had_); }
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    static void Set(const std::string& zone, bool set) {
#ifdef _WIN32
        static std::string entry;  // _putenv keeps the pointer
        // On Windows, "TZ=" with nothing after it removes the variable, so one call both sets and
        // unsets.
        entry = "TZ=" + (set ? zone : std::string());
        ::_putenv(entry.c_str());
        ::_tzset();
#else
        // The 1 lets setenv replace a value that is already there. The tzset that follows makes
        // the C library take up the change.
        if (set) {
            ::setenv("TZ", zone.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#endif
    }
    // Has a meaning only when had_ is true.
    std::string old_;
    bool had_ = false;
};

// The UTC clock to the minute, as the events write it.
std::string UtcMinute() {
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> text{};
    // The pattern gives 16 characters, well within the array with its closing zero. gmtime does
    // not look at TZ, so the changed zone cannot shift this reference.
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M", std::gmtime(&now));
    return text.data();
}

TEST(JsonLinesReportTest, TimesAreTheUtcClocksWhateverTheHostsTimeZone) {
    // Five and a half hours ahead of UTC, with no summer time: local time cannot pass for UTC.
    const TimeZone india("IST-5:30");
    Captured out;
    auto report = MakeJsonLinesReport(out.File());
    // The minute is read before and after the event because it can turn in between. An event
    // stamped at 10:59:59.990 matches `before`, one stamped 20 ms later matches `after`.
    const std::string before = UtcMinute();
    report->Answer(Answered("198.18.0.11", "eth0", 1));
    const std::string after = UtcMinute();
    const std::vector<nlohmann::json> events = out.Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string time = events[0]["time"].get<std::string>();
    EXPECT_EQ(time.back(), 'Z') << time;
    // rfind with position 0 looks at the start of the text alone, so this asks whether the time
    // begins with that minute.
    EXPECT_TRUE(time.rfind(before, 0) == 0 || time.rfind(after, 0) == 0)
        << time << " is not the UTC clock's " << before;
}

// A block counts once its accept code has arrived: a refused block, the first or the last, is
// never in a progress event, however the events are thinned.
TEST(SessionProgressTest, ARefusedFirstOrLastBlockIsNeverCounted) {
    constexpr std::int32_t kBlocks = 4;
    const std::vector<std::uint8_t> bytes = testing::MakeImage(16 + kBlocks * 256);
    image::ImageState image;
    image.Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // The cases count on exactly four blocks. The image is 1040 bytes, of which 1024 must be
    // payload, or block 3 would not be the last.
    ASSERT_EQ(image.PayloadLength(), kBlocks * 256);
    for (const std::int32_t refused : {0, kBlocks - 1}) {
        SCOPED_TRACE("block " + std::to_string(refused) + " refused");
        testing::ScriptedStreamSocket device;
        device.QueueText("OK");
        // One accept code for each block before the refused one: none when block 0 is refused,
        // three when block 3 is.
        for (std::int32_t block = 0; block < refused; ++block) device.QueueText(" \r");
        device.QueueText("+\r");  // this product's ROM is another
        Captured out;
        auto report = MakeJsonLinesReport(out.File());
        const std::string address = "198.18.0.11";
        report->Start(kUnit11, image.PayloadLength(), kSha256);
        // Passes what the session reports on to the report. It holds a plain pointer and is
        // declared after the report, so it is gone first.
        ReportingWindow window(report.get(), kUnit11, image.PayloadLength());
        const ProgramEnd end =
            RunFlashSession(device, window, image, address, "queuewarbling", DeviceLinkSettings{});
        // Shows that the session got as far as the refusal. Had it ended earlier, the checks of
        // the progress events would prove nothing.
        EXPECT_EQ(end.outcome, ProgramOutcome::IncorrectRom);
        for (const nlohmann::json& event : out.Events()) {
            if (event["event"] != "progress") continue;
            // With block 3 refused the highest count allowed is 768. With block 0 refused it is 0,
            // and as the next check wants more than 0, any progress event at all fails.
            EXPECT_LE(event["accepted"].get<std::int32_t>(), refused * 256) << event;
            EXPECT_GT(event["accepted"].get<std::int32_t>(), 0) << event;
        }
    }
}

}  // namespace
}  // namespace zubrel::cli
