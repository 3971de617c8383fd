// The station window on a station of four ports, one namespace LAN each, with simulated units
// plugged behind them: started ready as a line's shortcut starts it, two units passed and
// counted, a failing unit's tile and its Retry, SIGTERM during a session, the image sent as the
// command line sends it (a full-size image whole, an oversized one refused), and a unit passed
// in an earlier run left alone. Needs root; skips without it, except under CI, where not running
// is a failure.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "CStationWindow.h"
#include "NamespaceLan.h"
#include "NetnsScope.h"
#include "PortTile.h"
#include "SimulatedDevice.h"
#include "gui/ScriptedChooser.h"
#include "stationwindow/EngineHost.h"
#include "stationwindow/StationConsole.h"
#include "support/TempDir.h"

extern char** environ;

using namespace zubrel;
using e2e::LanLayout;
using e2e::NamespaceLan;

namespace {

constexpr char kPrefix[] = "zubrel-stwin";
constexpr int kPorts = 4;
const std::string kFactoryAddress = NamespaceLan::DeviceAddress(1);

// The simulator needs no pause before the login; the bytes on the wire stay the same.
DeviceLinkSettings QuickSettings() {
    DeviceLinkSettings settings;
    settings.loginPause = std::chrono::milliseconds(0);
    settings.discoverySilence = std::chrono::milliseconds(300);
    settings.sessionSilenceLimit = std::chrono::milliseconds(3000);
    return settings;
}

std::vector<nlohmann::json> RecordLines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

}  // namespace

class StationWindowOverNamespaceTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        const std::string why = NamespaceLan::WhyUnavailable();
        if (!why.empty()) {
            if (qEnvironmentVariableIsSet("CI")) QFAIL(("must run under CI: " + why).c_str());
            QSKIP(("namespace tests skipped: " + why).c_str());
        }
        folder_ = std::make_unique<testing::TempDir>();
        e2e::StartFromFactorySettings(kPrefix, folder_->File("config"));
        LanLayout layout{0};
        layout.ports = e2e::ToolPorts::PortPerLan;
        layout.lans = kPorts;
        lan_ = std::make_unique<NamespaceLan>(kPrefix, layout);
        QVERIFY2(lan_->Ok(), lan_->Error().c_str());
        image_ = testing::MakeImage(1040 + 40 * 256, 3);
        imagePath_ = folder_->Write("line.BIN", image_);
        record_ = folder_->File("record.jsonl");
    }

    void cleanup() {
        if (QTest::currentTestFailed()) {
            for (const auto& unit : units_) qDebug("%s", unit->Log().c_str());
        }
        if (station_ > 0) {
            ::kill(station_, SIGKILL);
            ::waitpid(station_, nullptr, 0);
            station_ = -1;
        }
        window_.reset();
        console_.reset();
        host_.reset();
        units_.clear();
        lan_.reset();
        folder_.reset();
    }

    // The shortcut's command line: the station watches at once, and each unit plugged is
    // flashed through its port, its tile and the tally saying so.
    void startedReadyTwoUnitsPassAndAreCounted() {
        StartWindow();
        QCOMPARE(Text("tallyPassed"), QStringLiteral("Passed 0"));
        const int second = Plug(2, {});
        const int fourth = Plug(4, {});
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth1", "state"), QStringLiteral("PASSED"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth3", "state"), QStringLiteral("PASSED"), 20000);
        QCOMPARE(TileText("eth1", "detail"), QStringLiteral("remove the unit"));
        QVERIFY(TileText("eth1", "mac").contains(':'));
        QVERIFY(TileText("eth1", "mac") != TileText("eth3", "mac"));
        QVERIFY(TileText("eth3", "last").startsWith(QStringLiteral("last unit ")));
        QCOMPARE(TileText("eth0", "state"), QStringLiteral("WAITING"));
        QCOMPARE(TileText("eth2", "state"), QStringLiteral("WAITING"));
        QTRY_COMPARE(Text("tallyPassed"), QStringLiteral("Passed 2"));
        QCOMPARE(Text("tallyFailed"), QStringLiteral("Failed 0"));
        QCOMPARE(Text("record"), QString::fromStdString("Record: " + record_));
        QVERIFY(units_[second - 1]->Payload() == testing::ExpectedPayload(image_));
        QVERIFY(units_[fourth - 1]->Payload() == testing::ExpectedPayload(image_));
    }

    // A unit that refuses a block: its tile says what the device said and offers Retry; once
    // the unit is mended, Retry flashes it.
    void aFailingUnitsTileShowsItsTextAndRetryFlashesItAgain() {
        StartWindow();
        const int unit = Plug(1, {"--answer-at", "3:+"});
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth0", "state"), QStringLiteral("FAILED"), 20000);
        QVERIFY2(!TileText("eth0", "detail").isEmpty(), "the device's text");
        QCOMPARE(Text("tallyFailed"), QStringLiteral("Failed 1"));
        auto* retry = Tile("eth0")->findChild<QPushButton*>("retry");
        QVERIFY(retry->isVisible());
        QVERIFY(QApplication::activeModalWidget() == nullptr);

        QVERIFY(units_[unit - 1]->Start(lan_->DeviceNamespace(unit), {}));
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth0", "state"), QStringLiteral("PASSED"), 20000);
        QVERIFY(units_[unit - 1]->Payload() == testing::ExpectedPayload(image_));
        QCOMPARE(Text("tallyPassed"), QStringLiteral("Passed 1"));
    }

    // The program itself, as the desktop starts it: SIGTERM while a unit flashes lets that unit
    // finish, writes its end in the record, and then the window closes.
    void sigtermDuringASessionLetsItFinishAndLeavesTheRecordWhole() {
        const int unit = Plug(3, {"--delay-ms", "30"});
        const std::vector<std::string> argv = {"ip",
                                               "netns",
                                               "exec",
                                               lan_->ToolNamespace(),
                                               ZUBREL32_STATION,
                                               imagePath_,
                                               "--interface",
                                               "eth0",
                                               "--interface",
                                               "eth1",
                                               "--interface",
                                               "eth2",
                                               "--interface",
                                               "eth3",
                                               "--record",
                                               record_,
                                               "--start"};
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        // Offscreen, as every window test here runs (QT_QPA_PLATFORM is set for the test).
        pid_t pid = -1;
        QCOMPARE(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
        station_ = pid;

        // Blocks are on the wire: the unit has taken the payload's length.
        QTRY_VERIFY_WITH_TIMEOUT(units_[unit - 1]->Log().find("announced") != std::string::npos,
                                 20000);
        QVERIFY(::kill(pid, SIGTERM) == 0);
        int status = -1;
        QElapsedTimer waited;
        waited.start();
        while (::waitpid(pid, &status, WNOHANG) == 0 && waited.elapsed() < 60000) QTest::qWait(50);
        if (WIFEXITED(status) || WIFSIGNALED(status)) station_ = -1;
        QVERIFY2(WIFEXITED(status), "the window ends by itself, not by the signal");
        QCOMPARE(WEXITSTATUS(status), 0);

        std::vector<station::Json> lines;
        std::string all;
        bool stopRecorded = false;
        for (const auto& line : RecordLines(record_)) {
            all += line.dump() + "\n";
            if (line.value("event", "") != "action") {
                lines.push_back(line);
            } else {
                stopRecorded = line.value("action", "") == "stop" && line.value("by", "") == "window";
            }
        }
        QVERIFY2(lines.size() == 2, all.c_str());
        QVERIFY2(stopRecorded, all.c_str());
        QCOMPARE(lines[1].value("event", ""), std::string("unit"));
        QCOMPARE(lines[1].value("outcome", ""), std::string("succeeded"));
        QVERIFY(units_[unit - 1]->Payload() == testing::ExpectedPayload(image_));
    }

    // The largest image a device takes, 131,088 bytes: every byte reaches the unit, the last 16
    // (past the 128 KiB buffer) too.
    void aFullSizeImageReachesTheUnitByteForByte() {
        const std::vector<std::uint8_t> full = testing::MakeImage(image::kMostBytesSent, 9);
        StartWindow(folder_->Write("full.BIN", full));
        const int unit = Plug(1, {});
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth0", "state"), QStringLiteral("PASSED"), 30000);
        const std::vector<std::uint8_t> sent = units_[unit - 1]->Payload();
        const std::vector<std::uint8_t> file(full.begin() + image::kHeaderSize, full.end());
        QCOMPARE(sent.size(), file.size());
        const auto differ = std::mismatch(sent.begin(), sent.end(), file.begin());
        QVERIFY2(differ.first == sent.end(),
                 qPrintable(QStringLiteral("differs at byte %1 of the file")
                                .arg(image::kHeaderSize + (differ.first - sent.begin()) + 1)));
    }

    // 150,016 bytes whose tail is not padding: a device would take the first 131,088 of them
    // only, so the window refuses the image as the command line does, and nothing is sent.
    void anOversizedImageWhoseTailIsNotPaddingIsRefusedAndNothingSent() {
        const std::vector<std::uint8_t> oversized = testing::MakeImage(150016, 4);
        StartWindow(folder_->Write("oversized.BIN", oversized), false);
        const int unit = Plug(1, {});
        QVERIFY(console_->Run() == nullptr);
        QVERIFY2(console_->Problem().find("150016") != std::string::npos &&
                     console_->Problem().find("nothing sent") != std::string::npos,
                 console_->Problem().c_str());
        QCOMPARE(Text("problem"), QString::fromStdString(console_->Problem()));
        QVERIFY(!window_->findChild<QPushButton*>("start")->isEnabled());
        QTest::qWait(3000);  // the probes a started station would have sent by now
        QCOMPARE(units_[unit - 1]->Connections(), 0);
        QVERIFY(!units_[unit - 1]->HasPayload());
    }

    // A unit that passed in an earlier run on this record, plugged again in the next run: the
    // window's station knows it from the record, shows it as passed earlier (not green) and
    // flashes it a second time only when the operator asks.
    void aUnitPassedInAnEarlierRunIsNotFlashedAgain() {
        StartWindow();
        const int unit = Plug(2, {});
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth1", "state"), QStringLiteral("PASSED"), 20000);
        QTest::mouseClick(window_->findChild<QPushButton*>("stop"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(console_->Run() == nullptr, 20000);
        QCOMPARE(units_[unit - 1]->Connections(), 1);
        window_.reset();
        console_.reset();
        host_.reset();

        StartWindow();
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth1", "state"), QStringLiteral("EARLIER"), 20000);
        QVERIFY2(TileText("eth1", "detail").startsWith(QStringLiteral("passed earlier at ")),
                 qPrintable(TileText("eth1", "detail")));
        QTest::qWait(3000);  // more probe cycles: still not flashed
        QCOMPARE(TileText("eth1", "state"), QStringLiteral("EARLIER"));
        QCOMPARE(units_[unit - 1]->Connections(), 1);
        auto* retry = Tile("eth1")->findChild<QPushButton*>("retry");
        QVERIFY(retry->isVisible());
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(TileText("eth1", "state"), QStringLiteral("PASSED"), 20000);
        QCOMPARE(units_[unit - 1]->Connections(), 2);
        int succeeded = 0;
        for (const auto& line : RecordLines(record_)) {
            if (line.value("outcome", "") == "succeeded") ++succeeded;
        }
        QCOMPARE(succeeded, 2);
    }

private:
    // The window started on `image` with the four ports, as the shortcut starts it; running, or
    // refused when `running` is false.
    void StartWindow(const std::string& image = {}, bool running = true) {
        const std::string imagePath = image.empty() ? imagePath_ : image;
        host_ = std::make_unique<stationwindow::EngineHost>(QuickSettings());
        console_ =
            std::make_unique<stationwindow::StationConsole>(*host_, folder_->File("choices"));
        window_ = std::make_unique<CStationWindow>(*console_, chooser_);
        std::string message;
        int status = 0;
        const char* argv[] = {"zubrel32-station", imagePath.c_str(),
                              "--interface",      "eth0",
                              "--interface",      "eth1",
                              "--interface",      "eth2",
                              "--interface",      "eth3",
                              "--record",         record_.c_str(),
                              "--start"};
        const auto arguments = stationwindow::ParseStationArguments(13, argv, message, status);
        QVERIFY(arguments);
        // The engine's thread, and every socket it opens, start in the tool host.
        e2e::NetnsScope tool(lan_->ToolNamespace());
        QVERIFY(tool.Entered());
        window_->Begin(console_->Begin(*arguments));
        if (running) QVERIFY2(console_->Run() != nullptr, console_->Problem().c_str());
        window_->show();
    }

    // A unit at the factory address behind port `lan` (1: eth0), started; its number.
    int Plug(int lan, const std::vector<std::string>& options) {
        const int unit = lan_->AddDevice(lan, kFactoryAddress);
        if (unit == 0) return 0;
        while (static_cast<int>(units_.size()) < unit) {
            units_.push_back(std::make_unique<e2e::SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder_->File(""), "unit" + std::to_string(units_.size() + 1)));
        }
        units_[unit - 1]->Start(lan_->DeviceNamespace(unit), options);
        return unit;
    }

    PortTile* Tile(const char* port) const {
        return window_->findChild<PortTile*>(QStringLiteral("tile_") + port);
    }
    QString TileText(const char* port, const char* label) const {
        return Tile(port)->findChild<QLabel*>(label)->text();
    }
    QString Text(const char* name) const { return window_->findChild<QLabel*>(name)->text(); }

    std::unique_ptr<testing::TempDir> folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<e2e::SimulatedDevice>> units_;
    std::vector<std::uint8_t> image_;
    std::string imagePath_;
    std::string record_;
    testing::ScriptedChooser chooser_;
    std::unique_ptr<stationwindow::EngineHost> host_;
    std::unique_ptr<stationwindow::StationConsole> console_;
    std::unique_ptr<CStationWindow> window_;
    pid_t station_ = -1;  // the program, while it runs
};

QTEST_MAIN(StationWindowOverNamespaceTest)
#include "StationWindowOverNamespaceTest.moc"
