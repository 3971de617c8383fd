// The station's record when the disk does not take it: a line is written whole or kept, kept
// lines are written in order once they can be, the engine says so at once and until then; a
// line cut short at the end is cut back at the next start; the CSV counts what it cannot read;
// a record that cannot be locked says why.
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
