// Devices that misbehave over a real namespace link: one that stops answering mid-transfer, one
// that floods the discovery port, and one that resets the connection at any point of the
// conversation. None of them may crash the tool or hang it for good, and only a device that
// took every block may end in "Succeed !!".
#include <QEvent>
#include <QTimer>
#include <QtTest>

#include "NamespaceBench.h"

using namespace zubrel;
using namespace zubrel::testing;

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

DeviceLinkSettings FastSettings() {
    DeviceLinkSettings settings;
    settings.loginPause = std::chrono::milliseconds(0);
    settings.discoverySilence = std::chrono::milliseconds(300);
    // No device here stays silent for long: a fault in the link fails in seconds.
    settings.sessionSilenceLimit = std::chrono::seconds(5);
    return settings;
}

}  // namespace

class MisbehavingDeviceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { bench_.reset(); }
    void cleanup() { bench_->Device(1).Forget(); }

    void aDeviceThatStopsAnsweringKeepsTheWindowPaintedUntilItCloses();
    void aDeviceFloodingTheDiscoveryPortIsStillCountedOnce();
    void aResetAtAnyPointOfTheConversationEndsTheRunWithItsText_data();
    void aResetAtAnyPointOfTheConversationEndsTheRunWithItsText();

private:
    std::unique_ptr<NamespaceBench> bench_;
};

void MisbehavingDeviceTest::initTestCase() {
    ZUBREL32_REQUIRE_NAMESPACES();
    bench_ = std::make_unique<NamespaceBench>("zubrel-misbehave", 1, FastSettings());
    QVERIFY2(bench_->Ok(), bench_->Error().c_str());
}

void MisbehavingDeviceTest::aDeviceThatStopsAnsweringKeepsTheWindowPaintedUntilItCloses() {
    bench_->Load(MakeImage(4112));
    QVERIFY(bench_->StartDevice(1, {"--stall-at", "3", "--stall-close-after", "1500"}));
    auto* status = bench_->window.findChild<QLineEdit*>("IDC_STATUS");
    PaintCounter counter(status);
    int paintsWhileStalled = 0;
    // While the tool waits for the answer to block 3, ask for repaints as the window system
    // would and count how many are served.
    QTimer poke;
    connect(&poke, &QTimer::timeout, status, [&] {
        if (status->text() == "Now Programming Address = 0300") {
            paintsWhileStalled = counter.paints;
            status->update();
        }
    });
    poke.start(50);

    bench_->ClickInToolHost("IDOK");

    QCOMPARE(bench_->Status(), QString("Transfer error!!"));
    QCOMPARE(bench_->Bar()->value(), 16 + 3 * 256);
    QVERIFY2(paintsWhileStalled >= 10, qPrintable(QString::number(paintsWhileStalled)));
    QVERIFY(!bench_->sessionSocket.IsOpen());
}

void MisbehavingDeviceTest::aDeviceFloodingTheDiscoveryPortIsStillCountedOnce() {
    const auto image = MakeImage(1040, 7);
    bench_->Load(image);
    QVERIFY(bench_->StartDevice(1, {"--flood-seconds", "3", "--flood-interval-us", "500"}));

    bench_->ClickInToolHost("IDOK");

    QCOMPARE(bench_->Status(), QString("Succeed !!"));
    QTRY_VERIFY(bench_->Device(1).HasPayload());
    QCOMPARE(bench_->Device(1).Payload(), ExpectedPayload(image));
}

void MisbehavingDeviceTest::aResetAtAnyPointOfTheConversationEndsTheRunWithItsText_data() {
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<QStringList>("statuses");  // the run ends with one of these
    QTest::addColumn<int>("bar");               // -1: the bar is not moved
    QTest::addColumn<bool>("payloadComplete");
    // Before the login reply the tool may still be sending its lines when the reset arrives:
    // a failed send and a failed read of the session open both end in "Login error!!".
    const QStringList beforeLogin = {"Login error!!"};
    const QStringList transfer = {"Transfer error!!"};
    QTest::newRow("right after the connection")
        // The reset may even beat the tool's own news that the connection stands.
        << QStringList{"--reset-after", "connect"} << beforeLogin + QStringList{"Connect error!!"}
        << -1 << false;
    QTest::newRow("after the request line")
        << QStringList{"--reset-after", "request"} << beforeLogin << -1 << false;
    QTest::newRow("after the password line")
        << QStringList{"--reset-after", "password"} << beforeLogin << -1 << false;
    QTest::newRow("instead of the login reply")
        << QStringList{"--reset-after", "command"} << QStringList{"Login error!!"} << -1 << false;
    QTest::newRow("closing instead of the login reply")
        << QStringList{"--refuse-login"} << QStringList{"Login error!!"} << -1 << false;
    // The length line's send, the last step of the open, may be the one that fails.
    QTest::newRow("after the login reply")
        << QStringList{"--reset-after", "login"} << QStringList{"Transfer error!!", "Login error!!"}
        << 16 << false;
    QTest::newRow("after the length line")
        << QStringList{"--reset-after", "length"} << transfer << 16 << false;
    QTest::newRow("at the first block")
        << QStringList{"--reset-at", "0"} << transfer << 16 << false;
    QTest::newRow("at a middle block")
        << QStringList{"--reset-at", "7"} << transfer << 16 + 7 * 256 << false;
    QTest::newRow("at the last block")
        << QStringList{"--reset-at", "15"} << transfer << 16 + 15 * 256 << false;
    // Every block was taken: the closing reply is read but never judged.
    QTest::newRow("instead of the closing reply")
        << QStringList{"--reset-after", "answers"} << QStringList{"Succeed !!"} << 16 + 15 * 256
        << true;
}

void MisbehavingDeviceTest::aResetAtAnyPointOfTheConversationEndsTheRunWithItsText() {
    QFETCH(QStringList, device);
    QFETCH(QStringList, statuses);
    QFETCH(int, bar);
    QFETCH(bool, payloadComplete);
    const auto image = MakeImage(4112, 5);
    bench_->Load(image);
    bench_->window.SetProgressPos(-1);  // so that a run that never reaches a block shows it
    std::vector<std::string> options;
    for (const QString& option : device) options.push_back(option.toStdString());
    QVERIFY(bench_->StartDevice(1, options));

    bench_->ClickInToolHost("IDOK");

    QVERIFY2(statuses.contains(bench_->Status()),
             qPrintable(bench_->Status() + "\n" + QString::fromStdString(bench_->Device(1).Log())));
    // A failed send of the length line ends the open before any block is shown.
    const bool blockShown = bar >= 0 && bench_->Status() != "Login error!!";
    QCOMPARE(bench_->Bar()->value(), blockShown ? bar : 0);
    QVERIFY(!bench_->sessionSocket.IsOpen());
    if (payloadComplete) {
        QTRY_VERIFY(bench_->Device(1).HasPayload());
        QCOMPARE(bench_->Device(1).Payload(), ExpectedPayload(image));
    } else {
        QVERIFY(!bench_->Device(1).HasPayload());
    }
}

QTEST_MAIN(MisbehavingDeviceTest)
#include "MisbehavingDeviceTest.moc"
