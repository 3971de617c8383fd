// The station window on a 1366x768 screen (the offscreen platform's screen set to that size) from
// 1 to 32 ports, every tile in its hardest state: each tile's port, state, whole text and Retry
// inside the window, readable, no two tiles overlapping, and the window no taller than the
// screen.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QtTest>
#include <fstream>

#include "CStationWindow.h"
#include "PortTile.h"
#include "ScriptedStation.h"
#include "gui/ScriptedChooser.h"
#include "stationwindow/StationConsole.h"
#include "stationwindow/TileGrid.h"
#include "support/TempDir.h"

namespace {

using zubrel::station::PortPhase;
using zubrel::station::PortSnapshot;

// Both written into the screen's configuration by main and compared with the screen Qt reports, so
// a change here moves the two together.
constexpr QSize kScreen(1366, 768);

// The longest texts a tile shows: the engine's refusals, a device's refusal, and a reason as long
// as any the station gives.
const char* const kLongRefusal =
    "the unit's link-layer address cannot be read, so a flashed unit could not be told from a "
    "new one";
// Shown with the unit's address kept, unlike kLongRefusal, so this tile must fit a long detail and
// the address line at once.
const char* const kSharedNetwork =
    "this port shares a network with another station port: one unit seen through both";
const char* const kLongestReason =
    "the unit answered from its own cache and never asked for this host's address after the "
    "probe, so who answers now is not proven: unplug it";

// Port `index` in one of the states that need the most room, in turn.
PortSnapshot Hard(int index, const std::string& name) {
    PortSnapshot port;
    port.port = name;
    // Starting at 10 keeps the last part at two digits, 10 to 41 for 32 ports, so each address has
    // its full width.
    port.mac = "02:00:5e:00:00:" + std::to_string(10 + index);
    port.lastUnitSeconds = 41.25;
    // The states repeat every six ports: with 8 ports the last has index 7 and 7 % 6 = 1, a
    // refusal; with 24 it is 23 % 6 = 5, a port that is gone.
    switch (index % 6) {
        case 0:
            port.phase = PortPhase::Failed;
            port.text = "Incorrect ROM for this product!!";
            break;
        case 1:
            port.phase = PortPhase::Refused;
            port.text = kLongRefusal;
            // This refusal says the address cannot be read, so the tile has none to show; the test
            // passes over the empty label.
            port.mac.clear();
            break;
        case 2:
            port.phase = PortPhase::Flashing;
            // 65536 of 131072 bytes is 50 percent, and with no text set the detail is the block,
            // here with five hex digits.
            port.payloadBytes = 131072;
            port.acceptedBytes = 65536;
            port.blockAddress = 0x10000;
            break;
        case 3:
            port.phase = PortPhase::Refused;
            port.text = kSharedNetwork;
            break;
        case 4:
            port.phase = PortPhase::Refused;
            port.text = kLongestReason;
            break;
        default:
            port.phase = PortPhase::Gone;
            port.text = "the port's interface is not there: plug the adapter back in";
            break;
    }
    return port;
}

// Names a widget for a failure message. The parent's name comes first because the labels have the
// same names in each tile; the place is relative to that parent. A widget without a parent gets an
// empty first part.
QString Where(const QWidget* widget) {
    const QRect r = widget->geometry();
    return QStringLiteral("%1 %2 at %3,%4 %5x%6")
        .arg(widget->parentWidget() ? widget->parentWidget()->objectName() : QString(),
             widget->objectName())
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

// A label shows all its text: as wide as its text (or wrapping it) and as tall as the wrapped
// lines need, in type no smaller than the smallest the window allows.
void ExpectWhole(const QLabel* label) {
    // A failing QVERIFY2 returns from this helper alone: the test is marked as failed, but the
    // caller goes on to its next check.
    QVERIFY2(label->isVisible(), qPrintable(Where(label)));
    // pointSize() is -1 for a font set in pixels, so such a font fails here whatever its real
    // size.
    QVERIFY2(label->font().pointSize() >= zubrel::stationwindow::kSmallestPointSize,
             qPrintable(Where(label)));
    const QSize needed = label->sizeHint();
    // A wrapped text can take many shapes and its sizeHint is just one of them, so the height is
    // asked for the width the layout really gave. An unwrapped text has one shape, and the hint is
    // compared directly.
    if (label->wordWrap()) {
        QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                 qPrintable(Where(label) + QStringLiteral(" needs %1 for \"%2\"")
                                               .arg(label->heightForWidth(label->width()))
                                               .arg(label->text())));
        // No word wider than the label.
        for (const QString& word : label->text().split(' ')) {
            // Wrapping breaks lines between words, so a word too long for the line would be cut at
            // the side although the height still fits.
            QVERIFY2(label->fontMetrics().horizontalAdvance(word) <= label->width(),
                     qPrintable(Where(label) + " " + word));
        }
    } else {
        QVERIFY2(needed.width() <= label->width() && needed.height() <= label->height(),
                 qPrintable(Where(label) + QStringLiteral(" needs %1x%2 for \"%3\"")
                                               .arg(needed.width())
                                               .arg(needed.height())
                                               .arg(label->text())));
    }
}

// `inner` lies inside `outer`, clear of its frame.
void ExpectInside(const QWidget* inner, const QWidget* outer) {
    // The inner widget may sit several levels down, so its corner is mapped up to the outer one,
    // which must be among its ancestors.
    const QRect place(inner->mapTo(outer, QPoint(0, 0)), inner->size());
    // contentsRect leaves out the frame and margins; touching its edge still counts as inside.
    QVERIFY2(outer->contentsRect().contains(place),
             qPrintable(Where(inner) + " outside " + Where(outer)));
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, so the screen's size is checked
// before anything is measured against it.
class StationWindowFitTest : public QObject {
    Q_OBJECT

private slots:
    void theScreenIsTheOneAsked() { QCOMPARE(QGuiApplication::primaryScreen()->size(), kScreen); }

    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row. The column names must match the QFETCH names there.
    void everyTileShowsItsWholeTextAndRetry_data() {
        QTest::addColumn<int>("ports");
        QTest::addColumn<QSize>("size");     // resized to this first; empty: as it opens
        QTest::addColumn<bool>("stopping");  // with notes from the start, and stopping
        QTest::newRow("1 port") << 1 << QSize() << false;
        QTest::newRow("8 ports") << 8 << QSize() << false;
        QTest::newRow("8 ports at the default size") << 8 << QSize(1000, 700) << false;
        QTest::newRow("24 ports") << 24 << QSize() << false;
        QTest::newRow("32 ports") << 32 << QSize() << false;
        // The checks are the same as for the large sizes: however small a size is asked for,
        // nothing may be cut or pushed out of the window.
        QTest::newRow("32 ports, the window made small") << 32 << QSize(400, 300) << false;
        QTest::newRow("32 ports, notes, stopping") << 32 << QSize() << true;
    }

    // Starts the scripted station, puts the hard states into its snapshot, waits until the window
    // has taken them over, then measures the window, the tiles with their parts, and the tally.
    void everyTileShowsItsWholeTextAndRetry() {
        QFETCH(int, ports);
        QFETCH(QSize, size);
        QFETCH(bool, stopping);
        // Declared before the host, console and window, so it is destroyed after them and the
        // folder outlasts whatever uses it.
        zubrel::testing::TempDir folder;
        zubrel::testing::ScriptedHost host;
        zubrel::testing::ScriptedChooser chooser;
        host.AddImage("/images/unit.BIN", "unit.BIN");
        host.ports.clear();
        for (int at = 0; at < ports; ++at) host.ports.push_back("eth" + std::to_string(at));
        // A USB adapter's name, as long as the system makes them.
        if (ports > 1) host.ports[1] = "enx00e04c680123";
        // Added before Begin, so the notes are there when the station page first appears.
        if (stopping) {
            for (int at = 0; at < 5; ++at) {
                host.run->notes.push_back("eth" + std::to_string(at) +
                                          " 02:00:5e:00:00:01: started at 2027-01-01T04:00:00Z "
                                          "by an earlier station and never finished; written "
                                          "as interrupted");
            }
        }
        zubrel::stationwindow::StationConsole console(host, folder.File("station"));
        CStationWindow window(console, chooser);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.Begin(console.Begin({"/images/unit.BIN", host.ports, "", true}));
        // Stops here if nothing started. The loop below assigns by index, which adds no entries,
        // so the run must already hold one snapshot entry per port.
        QVERIFY(console.Run() != nullptr);
        for (int at = 0; at < ports; ++at) {
            host.run->snapshot.ports[at] = Hard(at, host.ports[at]);
        }
        // Large figures make the tally's labels wide: 36000 seconds, for one, is 10:00:00, with
        // two digits for the hours.
        host.run->snapshot.passed = 1208;
        host.run->snapshot.failed = 17;
        host.run->snapshot.unitsPerHour = 388.5;
        host.run->snapshot.secondsRunning = 36000;
        // The run is asked to stop but not marked as ended, so the station page stays up while it
        // is measured.
        if (stopping) console.Stop();
        // A default QSize is -1 by -1 and not valid, which leaves the window at the size it opened
        // with.
        if (size.isValid()) window.resize(size);
        // The last port's state depends on the row, so the expected word is worked out from its
        // snapshot: FAILED for 1 port, REFUSED for 8 or 32.
        const QString lastState = QString::fromStdString(
            zubrel::stationwindow::DescribePort(host.run->snapshot.ports.back()).state);
        auto* last = window.findChild<PortTile*>(QStringLiteral("tile_") +
                                                 QString::fromStdString(host.ports.back()));
        // The window picks up the snapshot by itself while events run, so the test polls until the
        // last tile has changed.
        QTRY_COMPARE(last->findChild<QLabel*>("state")->text(), lastState);
        QTest::qWait(50);  // the layout settles

        const QRect screen = window.screen()->availableGeometry();
        QVERIFY2(window.frameGeometry().height() <= screen.height(),
                 qPrintable(QStringLiteral("%1 tall").arg(window.frameGeometry().height())));
        // Also covers the width and the position; the height is checked on its own first so that
        // its message can give the number.
        QVERIFY(screen.contains(window.frameGeometry()));

        const QList<PortTile*> tiles = window.findChildren<PortTile*>();
        for (const PortTile* tile : tiles) {
            // The position is mapped to the window, so a tile scrolled out of sight would fail as
            // well.
            ExpectInside(tile, &window);
            for (const PortTile* other : tiles) {
                // geometry() is relative to the parent, so this comparison needs tiles that share
                // one.
                QVERIFY2(tile == other || !tile->geometry().intersects(other->geometry()),
                         qPrintable(Where(tile) + " overlaps " + Where(other)));
            }
            for (const char* name : {"port", "state", "detail"}) {
                const auto* label = tile->findChild<QLabel*>(name);
                ExpectWhole(label);
                ExpectInside(label, tile);
            }
            for (const char* name : {"mac", "last"}) {
                const auto* label = tile->findChild<QLabel*>(name);
                // An empty address or last-unit label need not be visible, which ExpectWhole would
                // demand.
                if (label->text().isEmpty()) continue;
                ExpectWhole(label);
                ExpectInside(label, tile);
            }
            const auto* retry = tile->findChild<QPushButton*>("retry");
            // Of the states Hard() gives, only Failed must offer Retry: with 32 ports these are
            // indexes 0, 6, 12, 18, 24 and 30.
            if (tile->findChild<QLabel*>("state")->text() == QStringLiteral("FAILED")) {
                QVERIFY2(retry->isVisible(), qPrintable(Where(tile)));
                ExpectInside(retry, tile);
                // The button needs its full wanted width, but may be flatter than its hint as long
                // as one line of text fits.
                QVERIFY2(retry->width() >= retry->sizeHint().width() &&
                             retry->height() >= retry->fontMetrics().height(),
                         qPrintable(Where(retry)));
                QVERIFY(retry->font().pointSize() >= zubrel::stationwindow::kSmallestPointSize);
            }
            const auto* bar = tile->findChild<QProgressBar*>("bar");
            // Layouts pass over hidden widgets, so a hidden bar's place says nothing.
            if (bar->isVisible()) ExpectInside(bar, tile);
        }
        for (const char* name :
             {"tallyPassed", "tallyFailed", "tallyPerHour", "tallyRunning", "flashing", "record"}) {
            const auto* label = window.findChild<QLabel*>(name);
            ExpectWhole(label);
            ExpectInside(label, &window);
        }
        if (stopping) {
            ExpectWhole(window.findChild<QLabel*>("stopping"));
            const auto* notes = window.findChild<QWidget*>("notesArea");
            QVERIFY(notes->isVisible());
            ExpectInside(notes, &window);
            const QRect tilesArea = window.findChild<QWidget*>("tiles")->geometry();
            QVERIFY(!tilesArea.intersects(notes->geometry()));
        }
    }
};

// The offscreen platform takes its screens from a file named on its platform string.
int main(int argc, char** argv) {
    // Lives until main returns, so the configuration is still there when the application reads it.
    const zubrel::testing::TempDir folder;
    const std::string config = folder.File("screen.json");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Qt opens it. The fixed 96 dpi ties point sizes to pixels: 12 points are 12 * 96 / 72
    // = 16 pixels.
    std::ofstream(config) << R"({"screens": [{"name": "line", "x": 0, "y": 0, "width": )"
                          << kScreen.width() << R"(, "height": )" << kScreen.height()
                          << R"(, "logicalDpi": 96}]})";
    // Must come before the QApplication, whose constructor picks the platform; this is why the
    // test has its own main and not QTEST_MAIN.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.c_str());
    QApplication application(argc, argv);
    StationWindowFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "StationWindowFitTest.moc"
