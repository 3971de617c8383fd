// The station window offscreen over a scripted station: the choosing, the tiles and the tally as
// the snapshot changes, Retry, and closing while units flash.
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "CStationWindow.h"
#include "PortTile.h"
#include "ScriptedStation.h"
#include "gui/ScriptedChooser.h"
#include "stationwindow/StationConsole.h"
#include "support/TempDir.h"

namespace {

using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;
using zubrel::stationwindow::ColourRole;
using zubrel::stationwindow::ColoursOf;

// The window, its console and the scripted station, as main wires them.
struct Station {
    // Runs once the members below are built. The window is shown here because a child of a hidden
    // window is never visible, and many tests ask isVisible().
    Station() {
        host.AddImage("/images/unit.BIN", "unit.BIN");
        window.show();
    }
    // The console judges the arguments and the window shows the outcome: the station page if the
    // run started, otherwise the choosing page with the problem.
    void Begin(const zubrel::stationwindow::StationArguments& arguments) {
        window.Begin(console.Begin(arguments));
    }
    // Looks the label up by its object name, which must exist in the window, since the result is
    // used unchecked.
    QString Text(const char* name) const { return window.findChild<QLabel*>(name)->text(); }
    // Null when there is no tile for the port, which a test can use to see whether one was made.
    // The tile for "eth2" is named "tile_eth2".
    PortTile* Tile(const char* port) const {
        return window.findChild<PortTile*>(QStringLiteral("tile_") + port);
    }
    // Searches from the tile and not from the window, because each tile has labels of the same
    // names.
    QString TileText(const char* port, const char* label) const {
        return Tile(port)->findChild<QLabel*>(label)->text();
    }
    // A reference into the run's own snapshot, so an assignment through it is what the window
    // shows at its next refresh. The index follows the order of the ports given to Begin; at()
    // throws if it is out of range.
    PortSnapshot& Port(int index) { return host.run->snapshot.ports.at(index); }

    // The order of these members matters. The console is built from the host and the folder, and
    // the window from the console and the chooser; destruction runs the other way, so the window
    // goes first and the folder last.
    zubrel::testing::TempDir folder;
    zubrel::testing::ScriptedHost host;
    zubrel::testing::ScriptedChooser chooser;
    zubrel::stationwindow::StationConsole console{host, folder.File("station")};
    CStationWindow window{console, chooser};
};

// Pads to six digits and writes them in lower case, so 0x000A7F gives "#000a7f". The style sheet
// is searched with case counted, so it must spell its colours the same way.
QString Hex(std::uint32_t rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')); }

}  // namespace

// Each slot builds a Station of its own, so no state passes between tests. A test changes the
// scripted run, waits with a QTRY macro for the first visible effect, then checks the rest
// directly.
class StationWindowTest : public QObject {
    Q_OBJECT

private slots:
    void aTilePerPortShowsEachStateAndTheTallyFollows() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth0", "eth1", "eth2", "eth3"}, "", true});
        // No wait is needed: the page has changed by the time Begin returns.
        QCOMPARE(station.window.findChild<QStackedWidget*>()->currentWidget()->objectName(),
                 QStringLiteral("station"));
        QCOMPARE(station.TileText("eth1", "state"), QStringLiteral("WAITING"));

        station.Port(0).phase = PortPhase::Flashing;
        station.Port(0).mac = "02:00:5e:00:00:01";
        station.Port(0).payloadBytes = 4096;
        station.Port(0).acceptedBytes = 2048;
        station.Port(0).blockAddress = 0x800;
        station.Port(1).phase = PortPhase::Passed;
        station.Port(1).text = "remove the unit";
        station.Port(1).lastUnitSeconds = 40.0;
        station.Port(2).phase = PortPhase::Failed;
        station.Port(2).text = "Programming Failed!!";
        station.Port(3).phase = PortPhase::Refused;
        station.Port(3).text = "2 units answer through this port: one unit per port";
        station.host.run->snapshot.passed = 7;
        station.host.run->snapshot.failed = 2;
        station.host.run->snapshot.unitsPerHour = 42;
        station.host.run->snapshot.secondsRunning = 600;

        // Only this check waits. No events run while the snapshot is being filled above, so the
        // window cannot show half of it, and one refresh brings all the values checked below.
        QTRY_COMPARE(station.TileText("eth0", "state"), QStringLiteral("FLASHING"));
        QCOMPARE(station.TileText("eth0", "detail"), QStringLiteral("block 0x800"));
        QCOMPARE(station.TileText("eth0", "mac"), QStringLiteral("02:00:5e:00:00:01"));
        QProgressBar* bar = station.Tile("eth0")->findChild<QProgressBar*>("bar");
        QVERIFY(bar->isVisible());
        // 2048 of 4096 bytes.
        QCOMPARE(bar->value(), 50);
        QCOMPARE(station.TileText("eth1", "state"), QStringLiteral("PASSED"));
        QCOMPARE(station.TileText("eth1", "detail"), QStringLiteral("remove the unit"));
        QCOMPARE(station.TileText("eth1", "last"), QStringLiteral("last unit 40.0 s"));
        QVERIFY(!station.Tile("eth1")->findChild<QProgressBar*>("bar")->isVisible());
        QCOMPARE(station.TileText("eth2", "detail"), QStringLiteral("Programming Failed!!"));
        QCOMPARE(station.TileText("eth3", "state"), QStringLiteral("REFUSED"));
        QVERIFY(station.Tile("eth2")->findChild<QPushButton*>("retry")->isVisible());
        // Flashing, passed and refused tiles must not offer Retry; the port is the failure
        // message, to tell which one did.
        for (const char* port : {"eth0", "eth1", "eth3"}) {
            QVERIFY2(!station.Tile(port)->findChild<QPushButton*>("retry")->isVisible(), port);
        }
        QVERIFY(station.Tile("eth1")->styleSheet().contains(
            Hex(ColoursOf(ColourRole::Passed).background)));
        QVERIFY(station.Tile("eth2")->styleSheet().contains(
            Hex(ColoursOf(ColourRole::Failed).background)));

        QCOMPARE(station.Text("tallyPassed"), QStringLiteral("Passed 7"));
        QCOMPARE(station.Text("tallyFailed"), QStringLiteral("Failed 2"));
        QCOMPARE(station.Text("tallyPerHour"), QStringLiteral("42.0 units/hour"));
        QCOMPARE(station.Text("tallyRunning"), QStringLiteral("Running 0:10:00"));
        QCOMPARE(station.Text("record"), QStringLiteral("Record: /var/tmp/station.jsonl"));
        // Only the start is compared, as the digest goes on after these four digits.
        QVERIFY(
            station.Text("flashing").startsWith(QStringLiteral("Image: unit.BIN   SHA-256 aaaa")));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void retryOnAFailedTileRetriesThatPort() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1", "eth2"}, "", true});
        // Index 1 is the second port given to Begin, eth2.
        station.Port(1).phase = PortPhase::Failed;
        QPushButton* retry = station.Tile("eth2")->findChild<QPushButton*>("retry");
        // Retry appears only after the refresh, and a click sent before that would meet a hidden
        // button.
        QTRY_VERIFY(retry->isVisible());
        QTest::mouseClick(retry, Qt::LeftButton);
        // Compares the whole list, so a second retry or another port's would fail too.
        QCOMPARE(station.host.run->retried, std::vector<std::string>{"eth2"});
    }

    // A scanner types into whatever has the focus, which the station gives its scan line: the
    // fixture's port label, then the unit's serial; or a tile clicked, then the serial.
    void aScanTypedIntoTheWindowGoesToThePortItNamesOrToTheSelectedTile() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1", "eth2"}, "", true, "optional"});
        // There is no focus widget until the window is active, and the key calls below need one.
        // They type into whatever has the focus instead of a named field, so the test fails if the
        // station leaves the focus elsewhere.
        QTRY_VERIFY(QApplication::focusWidget() != nullptr);
        QTest::keyClicks(QApplication::focusWidget(), "PORT:eth2");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), "SN-0042");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // A reference, so the later check for two entries sees what the second scan adds.
        const auto& actions = station.host.run->actions;
        // Two lines were typed but only the serial makes an action; the port label just says where
        // it goes.
        QCOMPARE(actions.size(), std::size_t{1});
        QCOMPARE(actions[0].port, std::string("eth2"));
        QCOMPARE(actions[0].serial, std::string("SN-0042"));
        QCOMPARE(actions[0].by, std::string("window"));
        QCOMPARE(station.Text("scanAnswer"), QStringLiteral("eth2: serial SN-0042 taken"));
        // The scan's answer is there at once, but the tile follows with the next refresh. The
        // serial is looked for within the line, which is also the one for the address.
        QTRY_VERIFY(station.TileText("eth2", "mac").contains(QStringLiteral("SN-0042")));

        // Clicking a tile selects it without taking the scans away: the keys that follow still go
        // to the focus widget and must reach the scan line.
        QTest::mouseClick(station.Tile("eth1"), Qt::LeftButton);
        // The scan ends in a carriage return of its own and a Return follows. The count of two and
        // the exact serial below show that this neither adds a further action nor leaves the \r in
        // the serial.
        QTest::keyClicks(QApplication::focusWidget(), "SN-0043\r");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(actions.size(), std::size_t{2});
        QCOMPARE(actions[1].port, std::string("eth1"));
        QCOMPARE(actions[1].serial, std::string("SN-0043"));
    }

    // As the main window does with Quit during a command: the window stays until the running
    // sessions have finished, and no new unit starts meanwhile.
    void closingWhileUnitsFlashClosesOnceTheyHaveFinished() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1"}, "", true});
        station.Port(0).phase = PortPhase::Flashing;
        // close() returns false when the window declines the close event, yet the request has
        // already told the run to stop.
        QVERIFY(!station.window.close());
        QVERIFY(station.host.run->stopped);
        QTRY_VERIFY(!station.Text("stopping").isEmpty());
        // A polling macro can show that something happens, not that it does not, so a fixed time
        // is given in which the window could wrongly close.
        QTest::qWait(300);
        QVERIFY(station.window.isVisible());
        QVERIFY(station.host.run->alive);
        // Plays the part of the last session finishing; the window must notice this by itself and
        // close.
        station.host.run->ended = true;
        QTRY_VERIFY(!station.window.isVisible());
        // The run is let go as well, not just hidden behind a closed window.
        QVERIFY(!station.host.run->alive);
    }

    void stopGoesBackToChoosingWithHowTheRunEnded() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1"}, "", true});
        station.host.run->snapshot.passed = 2;
        QTest::mouseClick(station.window.findChild<QPushButton*>("stop"), Qt::LeftButton);
        // Stop turns itself off once pressed, while the run is still finishing.
        QTRY_VERIFY(!station.window.findChild<QPushButton*>("stop")->isEnabled());
        station.host.run->ended = true;
        QTRY_COMPARE(station.window.findChild<QStackedWidget*>()->currentWidget()->objectName(),
                     QStringLiteral("choosing"));
        QVERIFY(station.Text("problem").startsWith(QStringLiteral("Stopped after 2 passed")));
        // Unlike closing, Stop leaves the window open for the next run.
        QVERIFY(station.window.isVisible());
    }

    // The picker shows what Load BIN would say of the file, and Start waits for a ticked port.
    void choosingShowsTheImageAndStartsOnTheTickedPorts() {
        Station station;
        // With no arguments the window opens on the choosing page and asks for the first thing it
        // lacks, the image.
        station.Begin({});
        QPushButton* start = station.window.findChild<QPushButton*>("start");
        QVERIFY(!start->isEnabled());
        QCOMPARE(station.Text("problem"), QStringLiteral("Choose the image to flash"));
        // The answer is set before the click, because the click asks the chooser and uses the
        // reply before it returns.
        station.chooser.Answer({"/images/unit.BIN"});
        QTest::mouseClick(station.window.findChild<QPushButton*>("chooseImage"), Qt::LeftButton);
        QCOMPARE(station.Text("imageName"), QStringLiteral("unit.BIN"));
        QCOMPARE(station.Text("imageSha256"), QStringLiteral("SHA-256 ") + QString(64, 'a'));
        QCOMPARE(station.Text("imageVersion"), QStringLiteral("SNMP Version : 2008-02-20"));
        // An image alone is not enough; no port is ticked yet.
        QVERIFY(!start->isEnabled());

        auto* ports = station.window.findChild<QListWidget*>("ports");
        QCOMPARE(ports->count(), 4);
        // Takes effect at once, so Start is checked without waiting.
        ports->item(2)->setCheckState(Qt::Checked);
        QVERIFY(start->isEnabled());
        QTest::mouseClick(start, Qt::LeftButton);
        QVERIFY(station.Tile("eth2") != nullptr);
        // Only the ticked port reaches the station, although four are listed.
        QCOMPARE(station.host.run->choice.ports, std::vector<std::string>{"eth2"});
    }

    // A named port that is not here: the window says so, marks it, and keeps Start disabled
    // until the adapter is back.
    void aMissingPortIsMarkedAndStartWaitsUntilItIsBack() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1", "usb7"}, "", true});
        QCOMPARE(station.window.findChild<QStackedWidget*>()->currentWidget()->objectName(),
                 QStringLiteral("choosing"));
        // The image is good and one of the two ports is here, but nothing may start on a part of
        // what was asked.
        QCOMPARE(station.host.starts, 0);
        QPushButton* start = station.window.findChild<QPushButton*>("start");
        QVERIFY(!start->isEnabled());
        QCOMPARE(station.Text("problem"),
                 QStringLiteral("usb7 is not here now: plug its adapter in, or untick it"));
        auto* ports = station.window.findChild<QListWidget*>("ports");
        // The missing port is listed after those that are here, and keeps its tick.
        QListWidgetItem* missing = ports->item(ports->count() - 1);
        QCOMPARE(missing->text(), QStringLiteral("usb7 (not here now)"));
        QCOMPARE(missing->checkState(), Qt::Checked);

        // The adapter coming back. Nothing tells the window, which must look at the host's ports
        // again by itself.
        station.host.ports.push_back("usb7");
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
        // The item is fetched again, since the list may have been refilled and the earlier pointer
        // would then no longer be valid.
        QCOMPARE(ports->item(ports->count() - 1)->text(), QStringLiteral("usb7"));
        QCOMPARE(station.Text("problem"), QString());
        QTest::mouseClick(start, Qt::LeftButton);
        // The outer parentheses are needed: without them the preprocessor would split the macro's
        // argument at the comma between the braces.
        QCOMPARE(station.host.run->choice.ports, (std::vector<std::string>{"eth1", "usb7"}));
    }

    void untickingAMissingPortEnablesStart() {
        Station station;
        station.Begin({"/images/unit.BIN", {"eth1", "usb7"}, "", false});
        QPushButton* start = station.window.findChild<QPushButton*>("start");
        QVERIFY(!start->isEnabled());
        auto* ports = station.window.findChild<QListWidget*>("ports");
        // Dropping the missing port is the other way out: Start is enabled at once, and the run
        // gets eth1 alone.
        ports->item(ports->count() - 1)->setCheckState(Qt::Unchecked);
        QVERIFY(start->isEnabled());
        QTest::mouseClick(start, Qt::LeftButton);
        QCOMPARE(station.host.run->choice.ports, std::vector<std::string>{"eth1"});
    }

    // A start that cannot go says why on the window, with no dialog to click away.
    void aRefusedStartSaysWhyOnTheWindow() {
        Station station;
        // Set before Begin, so that the start itself is what gets refused.
        station.host.refusal = "Password setting error!! the password file may be read by others";
        station.Begin({"/images/unit.BIN", {"eth1"}, "", true});
        QCOMPARE(station.window.findChild<QStackedWidget*>()->currentWidget()->objectName(),
                 QStringLiteral("choosing"));
        // The reason must appear word for word, with nothing added.
        QCOMPARE(station.Text("problem"), QString::fromStdString(station.host.refusal));
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
};

// Makes the QApplication and runs the slots. It chooses no platform, so the offscreen one has to
// come from the environment or the command line.
QTEST_MAIN(StationWindowTest)
#include "StationWindowTest.moc"
