// The station's record when the disk does not take it: a line is written whole or kept, kept
// lines are written in order once they can be, the engine says so at once and until then; a
// line cut short at the end is cut back at the next start; the CSV counts what it cannot read;
// a record that cannot be locked says why; a record of day files turns at midnight and is read
// across its days.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "image/ImageFile.h"
#include "station/StationEngine.h"
#include "station/StationSetup.h"
#include "station/UnitRecord.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

namespace zubrel::station {
namespace {

using namespace std::chrono_literals;

constexpr char kFull[] = "No space left on device";

// A disk that fills up and empties on the test's word; what it holds, shared with the test.
struct Disk {
    std::string bytes;
    std::atomic<bool> full{false};
    int appends = 0;
};

class DiskFile final : public platform::AppendFile {
public:
    explicit DiskFile(std::shared_ptr<Disk> disk) : disk_(std::move(disk)) {}
    std::string Append(const std::string& bytes) override {
        ++disk_->appends;
        if (disk_->full) return kFull;
        disk_->bytes += bytes;
        return {};
    }
    std::string CutTo(std::uint64_t size) override {
        disk_->bytes.resize(static_cast<std::size_t>(size));
        return {};
    }

private:
    std::shared_ptr<Disk> disk_;
};

Json Line(int n) { return {{"event", "unit-start"}, {"n", n}}; }

std::vector<int> Numbers(const std::string& bytes) {
    std::vector<int> numbers;
    std::istringstream lines(bytes);
    for (std::string text; std::getline(lines, text);) {
        numbers.push_back(Json::parse(text).value("n", -1));
    }
    return numbers;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(FullDiskTest, LinesThatCannotBeWrittenAreKeptAndWrittenInOrderOnceTheyCan) {
    auto disk = std::make_shared<Disk>();
    UnitRecord record("r.jsonl", std::make_unique<DiskFile>(disk));
    ASSERT_TRUE(record.Append(Line(1)));

    disk->full = true;
    EXPECT_FALSE(record.Append(Line(2)));
    EXPECT_FALSE(record.Append(Line(3)));
    EXPECT_EQ(record.KeptLines(), 2u);
    EXPECT_EQ(record.Problem(), std::string("cannot write the record r.jsonl: ") + kFull);
    EXPECT_FALSE(record.WriteKept());  // still full: every attempt tries again
    EXPECT_EQ(Numbers(disk->bytes), (std::vector<int>{1}));

    disk->full = false;
    EXPECT_TRUE(record.Append(Line(4)));  // the kept lines go first
    EXPECT_EQ(Numbers(disk->bytes), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(record.KeptLines(), 0u);
    EXPECT_EQ(record.Problem(), "");

    disk->full = true;
    EXPECT_FALSE(record.Append(Line(5)));
    disk->full = false;
    EXPECT_TRUE(record.WriteKept());  // a retry with no new line
    EXPECT_EQ(Numbers(disk->bytes), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(TornLineTest, ALastLineCutShortIsCutBackAtTheStartAndSaid) {
    testing::TempDir folder;
    const std::string path = folder.File("record.jsonl");
    const Json start = {{"event", "unit-start"},
                        {"interface", "eth0"},
                        {"mac", "02:00:00:00:00:0a"},
                        {"sha256", "aa"},
                        {"started", "t1"}};
    const std::string torn = R"({"event":"unit","interface":"eth0","mac":"02:00:00:00:00:0a","ad)";
    WriteFile(path, start.dump() + "\n" + torn);
    std::string why;
    auto record = UnitRecord::Open(path, "a test", why);
    ASSERT_TRUE(record) << why;

    const RecordHistory history = record->Resume("aa");

    EXPECT_EQ(history.cutLine, torn);
    ASSERT_EQ(history.unfinished.size(), 1u);
    ASSERT_TRUE(record->Append(Line(7)));
    std::istringstream lines(ReadFile(path));
    std::vector<Json> read;
    for (std::string text; std::getline(lines, text);) {
        read.push_back(Json::parse(text, nullptr, false));
        EXPECT_TRUE(read.back().is_object()) << text;
    }
    ASSERT_EQ(read.size(), 3u);  // the start, its interrupted end, the new line
    EXPECT_EQ(read[1]["outcome"], "interrupted");
    EXPECT_EQ(read[2]["n"], 7);
}

// What a later start knows of a unit it found unfinished: when it started, not when it ended
// nor how far it got.
TEST(TornLineTest, AnInterruptedLineWrittenAtTheRestartSaysOnlyWhatIsKnown) {
    testing::TempDir folder;
    const std::string path = folder.File("record.jsonl");
    const Json start = {{"event", "unit-start"},
                        {"interface", "eth0"},
                        {"mac", "02:00:00:00:00:0a"},
                        {"address", "198.18.0.11"},
                        {"image", "UNIT.BIN"},
                        {"sha256", "aa"},
                        {"started", "2026-12-15T13:20:01.123Z"}};
    WriteFile(path, start.dump() + "\n");
    std::string why;
    auto record = UnitRecord::Open(path, "a test", why);
    ASSERT_TRUE(record) << why;
    record->Resume("aa");
    record.reset();

    std::istringstream lines(ReadFile(path));
    std::string text;
    std::getline(lines, text);
    std::getline(lines, text);
    const Json end = Json::parse(text);
    EXPECT_EQ(end["outcome"], "interrupted");
    EXPECT_EQ(end["started"], "2026-12-15T13:20:01.123Z");
    EXPECT_TRUE(end["ended"].is_null()) << text;
    EXPECT_TRUE(end["blocks"].is_null()) << text;
    EXPECT_TRUE(end["bytes"].is_null()) << text;
    EXPECT_TRUE(end["found_unfinished"].is_string()) << text;

    std::istringstream again(ReadFile(path));
    std::ostringstream csv;
    WriteCsv(again, csv);
    EXPECT_NE(csv.str().find("\"2026-12-15T13:20:01.123Z\",,\"interrupted\","
                             "\"the station ended before the unit's session did\",,,\r\n"),
              std::string::npos)
        << csv.str();
}

TEST(RecordCsvTest, LinesThatAreNotWholeAreCountedAndTheLineAppendedOntoOneIsRead) {
    const Json start = {{"event", "unit-start"}, {"interface", "eth0"}, {"started", "t1"}};
    const Json end = {
        {"event", "unit"}, {"interface", "eth0"}, {"started", "t1"}, {"outcome", "succeeded"}};
    // As an earlier version left a power cut: the next line appended onto the torn one.
    std::istringstream record(start.dump() + "\n" + R"({"event":"unit","interface":"eth0","ad)" +
                              end.dump() + "\n\n" + "not json\n" + start.dump() + "\n" +
                              R"({"event":"unit-st)");
    std::ostringstream csv;

    const UnreadLines unread = WriteCsv(record, csv);

    EXPECT_EQ(unread.count, 3u);
    EXPECT_EQ(unread.first, (std::vector<std::size_t>{2, 4, 6}));
    const std::string text = csv.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the header, the unit
    EXPECT_NE(text.find("\"succeeded\""), std::string::npos) << text;
}

// Why a record cannot be had: another run writing it, or something this run must be told.
enum class Obstacle { AnotherRun, ALockFileThatCannotBeMade, AFolderThatCannotBeMade };

struct LockCase {
    const char* name;
    Obstacle obstacle;
    const char* said;
};

void PrintTo(const LockCase& lockCase, std::ostream* out) { *out << lockCase.name; }

class RecordLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(RecordLockTest, SaysTheRealReason) {
    testing::TempDir folder;
    std::string path = folder.File("r.jsonl");
    std::unique_ptr<UnitRecord> other;
    std::string why;
    switch (GetParam().obstacle) {
        case Obstacle::AnotherRun:
            other = UnitRecord::Open(path, "the other run", why);
            ASSERT_TRUE(other) << why;
            break;
        case Obstacle::ALockFileThatCannotBeMade:
            std::filesystem::create_directory(path + ".lock");
            break;
        case Obstacle::AFolderThatCannotBeMade:
            WriteFile(folder.File("file"), "x");
            path = folder.File("file") + "/r.jsonl";
            break;
    }

    EXPECT_FALSE(UnitRecord::Open(path, "a test", why));

    EXPECT_NE(why.find(GetParam().said), std::string::npos) << why;
    EXPECT_EQ(why.find("another run") != std::string::npos,
              GetParam().obstacle == Obstacle::AnotherRun)
        << why;
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, RecordLockTest,
    ::testing::Values(LockCase{"AnotherRun", Obstacle::AnotherRun, "the other run"},
                      LockCase{"ALockFileThatCannotBeMade", Obstacle::ALockFileThatCannotBeMade,
                               "cannot create the lock file"},
                      LockCase{"AFolderThatCannotBeMade", Obstacle::AFolderThatCannotBeMade,
                               "cannot make the record's folder"}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

// A record of day files, with the day given by the test.
constexpr char kA[] = "02:00:5e:10:00:0a";
constexpr char kB[] = "02:00:5e:10:00:0b";
constexpr char kC[] = "02:00:5e:10:00:0c";

Json StartOf(const std::string& mac, const std::string& started) {
    return {{"event", "unit-start"},    {"interface", "eth1"}, {"mac", mac},
            {"address", "198.18.0.11"}, {"image", "UNIT.BIN"}, {"sha256", "aa"},
            {"started", started}};
}

std::string EndOf(const std::string& mac, const std::string& started, const std::string& outcome) {
    return EndLine(StartOf(mac, started), outcome, outcome == "failed" ? "Login error!!" : "", 4,
                   1024)
        .dump();
}

std::vector<std::string> LinesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    return lines;
}

TEST(RecordDaysTest, ADaysFileTurnsToTheNextDaysAtMidnightAndKeepsTheFoldersLock) {
    testing::TempDir folder;
    std::string day = "2027-01-04";
    std::string why;
    auto record = UnitRecord::Open(folder.File("station-2027-01-04.jsonl"), "a test", why,
                                   [&] { return day; });
    ASSERT_TRUE(record) << why;
    ASSERT_TRUE(record->Append(Line(1)));
    day = "2027-01-05";
    ASSERT_TRUE(record->Append(Line(2)));

    EXPECT_EQ(Numbers(ReadFile(folder.File("station-2027-01-04.jsonl"))), (std::vector<int>{1}));
    EXPECT_EQ(Numbers(ReadFile(folder.File("station-2027-01-05.jsonl"))), (std::vector<int>{2}));
    EXPECT_EQ(record->Writing(), folder.File("station-2027-01-05.jsonl"));
    // Another station on the same folder is refused on any day, the new one included.
    for (const char* other : {"station-2027-01-05.jsonl", "station-2027-01-04.jsonl"}) {
        EXPECT_FALSE(UnitRecord::Open(folder.File(other), "the other run", why, [&] {
            return day;
        })) << other;
        EXPECT_NE(why.find("another run (pid "), std::string::npos) << why;
    }
}

TEST(RecordDaysTest, ARecordOfAnotherNameIsOneFileWhateverTheDay) {
    testing::TempDir folder;
    std::string day = "2027-01-04";
    std::string why;
    auto record = UnitRecord::Open(folder.File("shift.jsonl"), "a test", why, [&] { return day; });
    ASSERT_TRUE(record) << why;
    ASSERT_TRUE(record->Append(Line(1)));
    day = "2027-01-05";
    ASSERT_TRUE(record->Append(Line(2)));

    EXPECT_EQ(Numbers(ReadFile(folder.File("shift.jsonl"))), (std::vector<int>{1, 2}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.File("")), {}), 2)
        << "shift.jsonl and its lock alone";
}

// The once-only rule's reach: today's file and the look-back's days before it, read oldest
// first so that a later day's session wins; a unit started in the last file before them and
// never finished is still found.
struct LookbackCase {
    const char* name;
    int days;
    std::set<std::string> passed;
    const char* lastOfB;  // kB's last session with the image
    std::size_t unfinished;
};

void PrintTo(const LookbackCase& c, std::ostream* out) { *out << c.name; }

class RecordLookbackTest : public ::testing::TestWithParam<LookbackCase> {};

TEST_P(RecordLookbackTest, ReadsTheDaysWithinTheLookbackAndNotBeyond) {
    testing::TempDir folder;
    // kA passed 91 days before today, kC 90 days before; kB failed two days before and passed
    // the day before; a unit started the day before and never finished, ended in no file.
    WriteFile(folder.File("station-2026-10-05.jsonl"),
              EndOf(kA, "2026-10-05T08:00:00.000Z", "succeeded") + "\n");
    WriteFile(folder.File("station-2026-10-06.jsonl"),
              EndOf(kC, "2026-10-06T08:00:00.000Z", "succeeded") + "\n");
    WriteFile(folder.File("station-2027-01-02.jsonl"),
              EndOf(kB, "2027-01-02T08:00:00.000Z", "failed") + "\n");
    WriteFile(folder.File("station-2027-01-03.jsonl"),
              EndOf(kB, "2027-01-03T08:00:00.000Z", "succeeded") + "\n" +
                  StartOf("02:00:5e:10:00:0d", "2027-01-03T23:59:58.000Z").dump() + "\n");
    WriteFile(folder.File("station-2027-01-04.jsonl"), "");
    WriteFile(folder.File("shift.jsonl"), EndOf(kC, "2027-01-04T08:00:00.000Z", "failed") + "\n");

    const RecordHistory history = ReadDaysHistory(
        RecordFiles(folder.File("station-2027-01-04.jsonl")), "2027-01-04", GetParam().days, "aa");

    EXPECT_EQ(history.passed, GetParam().passed);
    const auto b = history.lastSessions.find(kB);
    EXPECT_EQ(b == history.lastSessions.end() ? "none" : b->second.outcome, GetParam().lastOfB);
    ASSERT_EQ(history.unfinished.size(), GetParam().unfinished);
    EXPECT_EQ(history.unfinished[0].value("started", ""), "2027-01-03T23:59:58.000Z");
}

INSTANTIATE_TEST_SUITE_P(
    Days, RecordLookbackTest,
    ::testing::Values(LookbackCase{"Ninety", 90, {kB, kC}, "succeeded", 1},
                      LookbackCase{"Two", 2, {kB}, "succeeded", 1},
                      LookbackCase{"OneBeforeTheLastSession", 1, {kB}, "succeeded", 1},
                      LookbackCase{"TodayAlone", 0, {}, "none", 1}),
    [](const ::testing::TestParamInfo<LookbackCase>& info) { return info.param.name; });

// A unit started before midnight and cut by a kill after it gets its interrupted line, in
// today's file, once.
TEST(RecordDaysTest, AUnitCutShortTheDayBeforeIsWrittenInterruptedOnceInTodaysFile) {
    testing::TempDir folder;
    const std::string started = "2027-01-04T23:59:58.000Z";
    WriteFile(folder.File("station-2027-01-04.jsonl"), StartOf(kA, started).dump() + "\n");
    for (int start = 0; start < 2; ++start) {
        std::string why;
        auto record = UnitRecord::Open(folder.File("station-2027-01-04.jsonl"), "a test", why,
                                       [] { return std::string("2027-01-05"); });
        ASSERT_TRUE(record) << why;
        EXPECT_EQ(record->Resume("aa", 0).unfinished.size(), start == 0 ? 1u : 0u);
    }
    const std::vector<std::string> today = LinesOf(folder.File("station-2027-01-05.jsonl"));
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(Json::parse(today[0]).value("outcome", ""), "interrupted");
    EXPECT_EQ(Json::parse(today[0]).value("started", ""), started);
    EXPECT_EQ(LinesOf(folder.File("station-2027-01-04.jsonl")).size(), 1u);
}

TEST(RecordDaysTest, TheDaysFilesFromADayOnAreReadOldestFirstAsOneRecord) {
    testing::TempDir folder;
    WriteFile(folder.File("station-2027-01-03.jsonl"), Line(1).dump() + "\n");
    WriteFile(folder.File("station-2027-01-05.jsonl"), Line(4).dump() + "\n");
    // A last line cut short stays a line of its own.
    WriteFile(folder.File("station-2027-01-04.jsonl"), Line(2).dump() + "\n" + Line(3).dump());
    WriteFile(folder.File("station-2027-1-04.jsonl"), Line(9).dump() + "\n");
    const RecordFiles files(folder.File("station-2027-01-05.jsonl"));

    for (const auto& [from, numbers] : std::vector<std::pair<std::string, std::vector<int>>>{
             {"", {1, 2, 3, 4}}, {"2027-01-04", {2, 3, 4}}, {"2027-01-06", {}}}) {
        const std::unique_ptr<std::istream> lines = ReadRecordFiles(files.Since(from));
        ASSERT_TRUE(lines) << from;
        EXPECT_EQ(Numbers(std::string(std::istreambuf_iterator<char>(*lines), {})), numbers)
            << from;
    }
}

TEST(RecordDaysTest, DaysBeforeADayCrossMonthsYearsAndLeapDays) {
    EXPECT_EQ(DayBefore("2027-01-05", 0), "2027-01-05");
    EXPECT_EQ(DayBefore("2027-01-05", 5), "2026-12-31");
    EXPECT_EQ(DayBefore("2028-03-01", 1), "2028-02-29");
    EXPECT_EQ(DayBefore("2027-01-04", 90), "2026-10-06");
}

// A unit behind eth1 answers every probe; its session cannot connect, so that each unit writes
// two lines, a start and a failed end.
StationSystem OneUnitThatFails() {
    return {[] {
                auto socket = std::make_unique<testing::ScriptedDatagramSocket>();
                socket->SetInterfaces({{"eth1", 3, "198.18.0.1"}});
                testing::Bytes reply(20, 0xA5);
                reply[2] = 0x30;
                reply[3] = 0x39;
                socket->QueueReply(reply, {"198.18.0.11", "eth1", "eth1"});
                socket->SetNeighbour("eth1", "198.18.0.11", "02:00:00:00:00:0b");
                return socket;
            },
            [](const std::function<bool()>&) {
                auto socket = std::make_unique<testing::ScriptedStreamSocket>();
                socket->FailNext(testing::SocketOp::Connect, 100);
                return socket;
            }};
}

class RecordingStation : public ::testing::Test {
protected:
    void SetUp() override {
        imagePath_ = folder_.Write("UNIT.BIN", testing::MakeImage(16 + 4 * 256, 3));
        ASSERT_TRUE(image::LoadImageFile(imagePath_, image_).programmable);
        WriteFile(folder_.File("password"), "secret\n");
        std::filesystem::permissions(
            folder_.File("password"),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // Runs a station until its one unit has ended, writing through `record`.
    void RunOneUnit(UnitRecord& record, std::function<void(const Json&)> alsoSee = {}) {
        StationConfig config;
        config.ports = {{"eth1", 3, "198.18.0.1"}};
        config.image = &image_;
        config.imageName = "UNIT.BIN";
        config.sha256 = "aa";
        config.password = "secret";
        config.settings.discoverySilence = 10ms;
        config.settings.loginPause = 0ms;
        config.probeEvery = 20ms;
        config.units = 1;
        StationSystem system = OneUnitThatFails();
        engine_ = std::make_unique<StationEngine>(config, system.probe, system.session, &record,
                                                  [this, alsoSee](const Json& event) {
                                                      std::lock_guard<std::mutex> lock(mutex_);
                                                      events_.push_back(event);
                                                      if (alsoSee) alsoSee(event);
                                                  });
        engine_->Run();
    }

    // The events as "event state", a record line as its event alone.
    std::vector<std::string> Said() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> said;
        for (const Json& event : events_) {
            const std::string name = event.value("event", "");
            if (name == "port") continue;
            said.push_back(name == "record" ? name + " " + event.value("state", "") : name);
        }
        return said;
    }

    testing::TempDir folder_;
    std::string imagePath_;
    image::ImageState image_;
    std::mutex mutex_;
    std::vector<Json> events_;
    std::unique_ptr<StationEngine> engine_;
};

// A failed record write is said at once, as an event and in the snapshot, and counts as lost at
// the end while the line waits.
TEST_F(RecordingStation, AFailedWriteIsSaidAtOnceAndLostIfNeverWritten) {
    auto disk = std::make_shared<Disk>();
    disk->full = true;
    UnitRecord record("r.jsonl", std::make_unique<DiskFile>(disk));

    RunOneUnit(record);

    EXPECT_EQ(Said(), (std::vector<std::string>{"unit-start", "record failing", "unit"}));
    EXPECT_TRUE(engine_->RecordFailed());
    const StationSnapshot snapshot = engine_->Snapshot();
    EXPECT_EQ(snapshot.recordProblem, std::string("cannot write the record r.jsonl: ") + kFull);
    EXPECT_EQ(snapshot.recordLinesKept, 2);
    EXPECT_GT(disk->appends, 2);  // tried again at each later line and probe, and at the end
}

TEST_F(RecordingStation, LinesWrittenOnceSpaceComesBackAreNotLost) {
    auto disk = std::make_shared<Disk>();
    disk->full = true;
    UnitRecord record("r.jsonl", std::make_unique<DiskFile>(disk));

    RunOneUnit(record, [&](const Json& event) {
        if (event.value("event", "") == "record") disk->full = false;
    });

    EXPECT_EQ(Said(),
              (std::vector<std::string>{"unit-start", "record failing", "unit", "record writing"}));
    EXPECT_FALSE(engine_->RecordFailed());
    EXPECT_EQ(engine_->Snapshot().recordProblem, "");
    std::istringstream lines(disk->bytes);
    std::vector<std::string> written;
    for (std::string text; std::getline(lines, text);) {
        written.push_back(Json::parse(text).value("event", ""));
    }
    EXPECT_EQ(written, (std::vector<std::string>{"unit-start", "unit"}));
}

// The next start says that it cut the record's last line back.
TEST_F(RecordingStation, TheSetupSaysALastLineCutShort) {
    const std::string path = folder_.File("record.jsonl");
    WriteFile(path, "{\"event\":\"unit-st");
    StationChoices choices;
    choices.imagePath = imagePath_;
    choices.ports = {"eth1"};
    choices.recordPath = path;
    choices.passwordFile = folder_.File("password");
    SetupProblem problem;

    const std::unique_ptr<Station> station = SetUpStation(choices, {}, problem, OneUnitThatFails());

    ASSERT_TRUE(station) << problem.text;
    ASSERT_EQ(station->Notes().size(), 1u);
    EXPECT_NE(
        station->Notes()[0].find("ended in a line cut short (17 bytes: {\"event\":\"unit-st)"),
        std::string::npos)
        << station->Notes()[0];
    EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
}  // namespace zubrel::station
