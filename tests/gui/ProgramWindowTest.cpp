// The main window while Program runs against a scripted device: clicks taken inside the
// command's message pumping, a Quit that waits for the command, and a second Program or Load
// BIN that is refused while one runs.
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "MainWindowHarness.h"
#include "devicelink/StatusTexts.h"

using zubrel::testing::Bytes;
using zubrel::testing::MainWindowHarness;

namespace {

constexpr int kBlocks = 16;  // a 4112-byte image
constexpr int kActAfterBlock = 3;

}  // namespace

class ProgramWindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<MainWindowHarness> h;
    int blocksSeen = 0;
    std::function<void()> afterEachLaterBlock;

    // A signed image is loaded and one device will take it. After block kActAfterBlock has gone
    // out, `act` is queued as a timer: it runs at the command's next message pumping, as a
    // click the operator made meanwhile would.
    void ProgramWith(std::function<void()> act) {
        h->LoadImage(4112);
        h->ScriptOneDevice(kBlocks);
        h->session.OnSend([this, act](const Bytes& sent) {
            if (sent.size() != 256) return;
            ++blocksSeen;
            if (blocksSeen == kActAfterBlock) {
                QTimer::singleShot(0, h->window.get(), act);
            } else if (blocksSeen > kActAfterBlock && afterEachLaterBlock) {
                afterEachLaterBlock();
            }
        });
        h->Click("IDOK");
    }

private slots:
    void init() {
        h = std::make_unique<MainWindowHarness>();
        blocksSeen = 0;
        afterEachLaterBlock = nullptr;
        QVERIFY(h->Open());
    }
    void cleanup() { h.reset(); }

    void aQuitTakenWhileProgramRunsClosesTheWindowOnlyWhenItHasReturned_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Quit") << "quit";
        QTest::newRow("close box or Alt+F4") << "close";
    }
    void aQuitTakenWhileProgramRunsClosesTheWindowOnlyWhenItHasReturned() {
        QFETCH(QString, how);
        QSignalSpy finished(h->window.get(), &QDialog::finished);
        bool quitTaken = false;
        int shownAfterQuit = 0;
        int hiddenAfterQuit = 0;
        afterEachLaterBlock = [&] {
            if (!quitTaken) return;
            (h->window->isVisible() ? shownAfterQuit : hiddenAfterQuit) += 1;
        };

        ProgramWith([&] {
            if (how == QLatin1String("quit")) {
                h->Click("IDCANCEL");
            } else {
                h->window->close();
            }
            quitTaken = true;
        });

        QVERIFY(quitTaken);
        QCOMPARE(hiddenAfterQuit, 0);
        QVERIFY(shownAfterQuit > 0);
        QCOMPARE(h->BlocksSent(), kBlocks);
        QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kSucceed));
        QVERIFY(!h->window->isVisible());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
    }

    void escEnterAndTabTakenWhileProgramRunsDoNotActOnTheWindow() {
        QPushButton* about = h->Button("IDC_ABOUT");
        QWidget* focusBefore = nullptr;
        int modalsOpened = 0;
        ProgramWith([&] {
            // Were Enter to press About, its box would open here: count it and close it.
            QTimer::singleShot(0, h->window.get(), [&] {
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    ++modalsOpened;
                    modal->close();
                }
            });
            about->setFocus();
            focusBefore = QApplication::focusWidget();
            QTest::keyClick(h->window.get(), Qt::Key_Escape);
            QTest::keyClick(about, Qt::Key_Return);
            QTest::keyClick(about, Qt::Key_Enter);
            QTest::keyClick(about, Qt::Key_Tab);
        });

        QCOMPARE(modalsOpened, 0);
        QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kSucceed));
        QVERIFY(h->window->isVisible());
        QCOMPARE(QApplication::focusWidget(), focusBefore);
        // Once the command has returned, the keyboard interface is back.
        QTest::keyClick(h->window.get(), Qt::Key_Escape);
        QVERIFY(!h->window->isVisible());
    }

    void programAndLoadBinClickedWhileProgramRunsAreIgnored() {
        ProgramWith([this] {
            h->ChooseImage("other.bin", 273);
            h->Click("IDOK");
            h->Click("IDC_LOAD_BIN");
        });

        QCOMPARE(h->discovery.Opens(), 1);
        QCOMPARE(h->session.Creates(), 1);
        QCOMPARE(h->chooser.Calls(), 1);  // the load before Program only
        QCOMPARE(h->BlocksSent(), kBlocks);
        QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kSucceed));
        QCOMPARE(h->Progress()->value(), 16 + (kBlocks - 1) * 256);
        QVERIFY(h->window->isVisible());

        // Once it has ended, both buttons work again.
        h->Click("IDC_LOAD_BIN");
        QCOMPARE(h->chooser.Calls(), 2);
        QCOMPARE(h->image.PayloadLength(), 512);
    }

    void aboutClickedWhileProgramRunsOpensAtOnceAndTheCommandWaits() {
        int blocksWhileAboutShown = -1;
        h->watch.WhenShown(QStringLiteral("IDD_ABOUTBOX"), [&](QWidget* about) {
            blocksWhileAboutShown = h->BlocksSent();
            QTest::keyClick(about, Qt::Key_Escape);
        });

        ProgramWith([this] { h->Click("IDC_ABOUT"); });

        QCOMPARE(blocksWhileAboutShown, kActAfterBlock);
        QCOMPARE(h->BlocksSent(), kBlocks);
        QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kSucceed));
        QVERIFY(h->window->isVisible());
    }

    void anAddressChangedWhileProgramRunsIsShownAndTheCommandGoesOn() {
        h->watch.WhenShown(QStringLiteral("IDD_INPUTIP"),
                           [](QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });

        ProgramWith([this] { h->Click("IDC_IPADDRESS"); });

        QCOMPARE(h->Text("IDC_ADDRESS_LINE"), std::string("Now IP address = 192.168.1.111"));
        QCOMPARE(h->session.ConnectedAddress(), std::string("192.168.1.111"));
        QCOMPARE(h->BlocksSent(), kBlocks);
        QCOMPARE(h->Text("IDC_STATUS"), std::string(zubrel::status::kSucceed));
    }
};

QTEST_MAIN(ProgramWindowTest)
#include "ProgramWindowTest.moc"
