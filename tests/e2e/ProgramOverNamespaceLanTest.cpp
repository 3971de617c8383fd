// The real main window programs simulated devices over real sockets: a private LAN of network
// namespaces, the simulator on the real ports 36 and 80 of each device host, and the window's
// Program button pressed from inside the tool host. Needs root; skips without it, except under
// CI, where not running is a failure.
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CZubrel32Dlg.h"
#include "NamespaceLan.h"
#include "NetnsScope.h"
#include "SimulatedDevice.h"
#include "SystemSockets.h"
#include "gui/AddressEntry.h"
#include "image/ImageState.h"
#include "qtcommon/FileChooser.h"
#include "support/TempDir.h"

using zubrel::e2e::NamespaceLan;
using zubrel::e2e::NetnsScope;
using zubrel::e2e::SimulatedDevice;

using DeviceOptions = QList<QStringList>;  // one option list per device host that runs a device
// Drives whole programming runs through the window's own widgets and compares what a user would
// see with what the simulated devices logged and received. One LAN, one set of simulator objects
// and one window serve all cases: initTestCase makes them, cleanup stops the devices and puts the
// address back after each row, and cleanupTestCase takes down the window first and the LAN last. A
// case loads an image, starts its devices, presses Program and then checks the status line, the
// recorded status texts and the simulators' logs. Just the press happens inside the tool host's
// namespace.
Q_DECLARE_METATYPE(DeviceOptions)

namespace {

constexpr char kPrefix[] = "zubrel-e2e";
// The literal adds a terminating zero, so the array has five elements, of which the probe test
// copies four.
constexpr char kProbeBytes[] = "\x43\x21\x30\x39";

// Answers in place of a file dialog with the path in next, which LoadImage sets before it clicks
// the load button.
class NextFileChooser final : public FileChooser {
public:
    std::vector<std::string> ChooseImageFiles(QWidget*) override { return {next}; }
    std::string next;
};

// The simulator needs no pause before the login, and no case here waits on a silent device, so
// a short silence limit only makes a fault in the link fail in seconds. The discovery keeps its
// real 1 s silence: the counting cases depend on it.
zubrel::DeviceLinkSettings LinkSettings() {
    zubrel::DeviceLinkSettings settings;
    settings.loginPause = std::chrono::milliseconds(0);
    settings.sessionSilenceLimit = std::chrono::seconds(5);
    return settings;
}

std::vector<std::string> ToStd(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& item : list) out.push_back(item.toStdString());
    return out;
}

}  // namespace

// Qt Test runs the private slots as tests, calling a function with the _data suffix first and then
// its partner once per row, with cleanup after each. The helpers below are plain private methods,
// so they are not taken for tests.
class ProgramOverNamespaceLanTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void programCountsTheDevicesThatAnswer_data();
    void programCountsTheDevicesThatAnswer();
    void theProbeLeavesTheToolAsFourBytesAndSixteenZerosToPort36();
    void aTransferEndsAsTheDeviceAnswers_data();
    void aTransferEndsAsTheDeviceAnswers();
    void aSessionThatCannotOpenReportsWhy_data();
    void aSessionThatCannotOpenReportsWhy();

private:
    // A failed check inside a helper returns from that helper alone. The cases therefore ask
    // QTest::currentTestFailed() after the set-up and stop there.
    void StartDevices(const DeviceOptions& devices);
    void LoadImage(const std::vector<std::uint8_t>& bytes);
    void SetTargetAddress(const QString& address);
    // Presses Program from inside the tool host; returns when the command has ended.
    void PressProgram();
    QString Status() const { return window_->findChild<QLineEdit*>("IDC_STATUS")->text(); }
    int Bar() const { return window_->findChild<QProgressBar*>("IDC_PROGRESS1")->value(); }
    QString Logs() const;

    std::unique_ptr<zubrel::testing::TempDir> folder_;
    std::unique_ptr<NamespaceLan> lan_;
    std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    zubrel::image::ImageState image_;
    zubrel::SystemDatagramSocket discoverySocket_;
    zubrel::SystemStreamSocket sessionSocket_;
    NextFileChooser chooser_;
    // Declared after the image, sockets and chooser it is built from, so that it is destroyed
    // before them.
    std::unique_ptr<CZubrel32Dlg> window_;
    QStringList statusHistory_;
};

void ProgramOverNamespaceLanTest::initTestCase() {
    const std::string why = NamespaceLan::WhyUnavailable();
    if (!why.empty()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0') {
            QFAIL(qPrintable(QString("the end-to-end tests must run under CI, but: %1")
                                 .arg(QString::fromStdString(why))));
        }
        QSKIP(qPrintable(QString("end-to-end tests skipped: %1").arg(QString::fromStdString(why))));
    }
    // The simulated devices expect the factory password.
    qunsetenv("ZUBREL32_PASSWORD");
    NamespaceLan::RemoveLeftovers(kPrefix);
    // Three is the most that any row starts.
    lan_ = std::make_unique<NamespaceLan>(kPrefix, 3);
    QVERIFY2(lan_->Ok(), lan_->Error().c_str());

    folder_ = std::make_unique<zubrel::testing::TempDir>();
    // These objects start no simulator yet; StartDevices does that row by row. The index is one
    // below the device number, so devices_[0] is device 1 at 198.18.0.11.
    for (int device = 1; device <= lan_->Devices(); ++device) {
        devices_.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_->File(""),
                                                             "dev" + std::to_string(device)));
    }

    window_ = std::make_unique<CZubrel32Dlg>(image_, discoverySocket_, sessionSocket_, chooser_,
                                             LinkSettings());
    // The hook reaches through window_, so it must be cleared before the window is destroyed, as
    // cleanupTestCase does.
    sessionSocket_.SetWaitHook([this] { window_->ServePaintRequests(); });
    // A run overwrites its status texts as it goes, so they are collected here; afterwards the
    // line itself holds only the last one.
    connect(window_->findChild<QLineEdit*>("IDC_STATUS"), &QLineEdit::textChanged, this,
            [this](const QString& text) { statusHistory_.append(text); });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    SetTargetAddress(QString::fromStdString(NamespaceLan::DeviceAddress(1)));
}

// The logs are printed after the devices are stopped and before Forget, while they still belong to
// the row that failed. The transfer rows set no target address and rely on device 1's being put
// back here.
void ProgramOverNamespaceLanTest::cleanup() {
    for (auto& device : devices_) device->Stop();
    if (QTest::currentTestFailed()) qWarning().noquote() << "simulator logs:\n" << Logs();
    for (auto& device : devices_) device->Forget();
    statusHistory_.clear();
    const QString device1 = QString::fromStdString(NamespaceLan::DeviceAddress(1));
    if (QString::fromStdString(window_->TargetAddress()) != device1) SetTargetAddress(device1);
}

// The order matters: the hook goes before the window it uses, and the devices before the LAN whose
// namespaces they run in. After a skip in initTestCase the pointers are empty and the resets do
// nothing.
void ProgramOverNamespaceLanTest::cleanupTestCase() {
    sessionSocket_.SetWaitHook({});
    window_.reset();
    devices_.clear();
    lan_.reset();
}

// Entry i goes to device i + 1, and an empty option list still starts a device, with no options.
// Devices past the end of the list stay off.
void ProgramOverNamespaceLanTest::StartDevices(const DeviceOptions& devices) {
    QVERIFY(devices.size() <= lan_->Devices());
    for (int i = 0; i < devices.size(); ++i) {
        QVERIFY2(devices_[i]->Start(lan_->DeviceNamespace(i + 1), ToStd(devices[i])),
                 "the simulator did not start");
    }
}

void ProgramOverNamespaceLanTest::LoadImage(const std::vector<std::uint8_t>& bytes) {
    chooser_.next = folder_->Write("image.BIN", bytes);
    QTest::mouseClick(window_->findChild<QPushButton*>("IDC_LOAD_BIN"), Qt::LeftButton);
    // Shows that the image was taken before the case goes on; otherwise a later failure could come
    // from the loading instead of the run.
    QCOMPARE(Status(), QString("SNMP Version : 2008-02-20"));
}

void ProgramOverNamespaceLanTest::SetTargetAddress(const QString& address) {
    zubrel::testing::EnterTargetAddress(*window_, address);
    QCOMPARE(QString::fromStdString(window_->TargetAddress()), address);
}

// The history is cleared after loading, so it holds this run's texts alone. A socket belongs to
// the namespace its thread is in when it is opened, and tool lasts until the click has returned,
// so those the command opens on this thread are the tool host's.
void ProgramOverNamespaceLanTest::PressProgram() {
    statusHistory_.clear();
    NetnsScope tool(lan_->ToolNamespace());
    QVERIFY(tool.Entered());
    QTest::mouseClick(window_->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
}

QString ProgramOverNamespaceLanTest::Logs() const {
    QString text;
    for (const auto& device : devices_) text += QString::fromStdString(device->Log());
    return text;
}

void ProgramOverNamespaceLanTest::programCountsTheDevicesThatAnswer_data() {
    QTest::addColumn<DeviceOptions>("devices");
    QTest::addColumn<QString>("status");
    const QString none = "No device detected!!";
    const QString several = "Multiple devices detected, please specify target IP address!!";
    QTest::newRow("no device on the LAN") << DeviceOptions{} << none;
    // Two empty option lists are two devices, unlike the empty outer list above, which is none.
    QTest::newRow("two devices") << DeviceOptions{{}, {}} << several;
    QTest::newRow("three devices") << DeviceOptions{{}, {}, {}} << several;
    // The device is alone on the LAN, so the status names no device just when its reply is not
    // counted.
    QTest::newRow("a reply in the other byte order does not count")
        << DeviceOptions{{"--probe-reply", "swapped"}} << none;
    QTest::newRow("a reply of 3 bytes does not count")
        << DeviceOptions{{"--probe-reply", "short"}} << none;
    QTest::newRow("replies of 64 bytes count once each")
        << DeviceOptions{{"--probe-reply", "long"}, {"--probe-reply", "long"}} << several;
    // Nothing tells a second answer to one probe from a second unit at the same address.
    QTest::newRow("a device that answers the probe twice, 0.9 s apart, counts twice")
        << DeviceOptions{{"--probe-repeat-ms", "900"}} << several;
}

void ProgramOverNamespaceLanTest::programCountsTheDevicesThatAnswer() {
    QFETCH(DeviceOptions, devices);
    QFETCH(QString, status);
    LoadImage(zubrel::testing::MakeImage(1040));
    StartDevices(devices);
    // With several devices only one at the target address may be programmed: none has this.
    SetTargetAddress("198.18.0.99");
    if (QTest::currentTestFailed()) return;

    PressProgram();

    QCOMPARE(Status(), status);
    // The status text alone would not show how far the run got. This text and the simulators'
    // connection lines prove that it stopped before a session.
    QVERIFY2(!statusHistory_.contains("Waiting for Login..."), qPrintable(Logs()));
    QVERIFY2(!Logs().contains("connection from"), "a refused run must not open a session");
}

void ProgramOverNamespaceLanTest::theProbeLeavesTheToolAsFourBytesAndSixteenZerosToPort36() {
    LoadImage(zubrel::testing::MakeImage(1040));
    // The device records the probe but does not answer, so the run ends with the discovery and
    // nothing else is sent to it.
    StartDevices({{"--probe-reply", "none"}});
    if (QTest::currentTestFailed()) return;

    PressProgram();

    QCOMPARE(Status(), QString("No device detected!!"));
    std::vector<std::uint8_t> expected(20, 0);
    std::copy_n(kProbeBytes, 4, expected.begin());
    QCOMPARE(devices_[0]->Probe(), expected);
    QVERIFY2(Logs().contains("probe of 20 bytes from 198.18.0.1:"), qPrintable(Logs()));
    // The broadcast reaches the bridge by the tool host's default route, which the default layout
    // points there.
    QVERIFY2(Logs().contains(" to 255.255.255.255:36, as expected"), qPrintable(Logs()));
}

void ProgramOverNamespaceLanTest::aTransferEndsAsTheDeviceAnswers_data() {
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<QString>("status");
    // The bar's value at the end is the file offset of the last block sent. Blocks are 256 bytes
    // and start at offset 16, so block n, counted from 0, stands at 16 + n * 256.
    QTest::addColumn<int>("bar");
    QTest::addColumn<bool>("payloadComplete");

    const QString succeed = "Succeed !!";
    const QString wrongRom = "Incorrect ROM for this product!!";
    const QString flashFailed = "Flash programming failed!!";
    const QString unknown = "Unknown error!!";
    const QString transfer = "Transfer error!!";
    // 16 + 1280 = 1296.
    const int block5 = 16 + 5 * 256;

    // The 131056 bytes after the first 16 fill 511 blocks and 240 bytes of a 512th, so the last
    // block stands at 16 + 511 * 256 = 130832.
    QTest::newRow("a 131072-byte image arrives byte for byte")
        << 131072 << QStringList{} << succeed << 130832 << true;
    // One byte is left after the first 16, so there is a single block and the bar stays at 16.
    QTest::newRow("a 17-byte image arrives as one zero-padded block")
        << 17 << QStringList{} << succeed << 16 << true;
    QTest::newRow("+ at the first block")
        << 131072 << QStringList{"--answer-at", "0:+"} << wrongRom << 16 << false;
    QTest::newRow("+ at a later block")
        << 131072 << QStringList{"--answer-at", "5:+"} << wrongRom << block5 << false;
    QTest::newRow("* at the first block")
        << 131072 << QStringList{"--answer-at", "0:*"} << flashFailed << 16 << false;
    QTest::newRow("* at a later block")
        << 131072 << QStringList{"--answer-at", "5:*"} << flashFailed << block5 << false;
    QTest::newRow("another code at the first block")
        << 131072 << QStringList{"--answer-at", "0:0x00"} << unknown << 16 << false;
    QTest::newRow("another code at a later block")
        << 131072 << QStringList{"--answer-at", "5:E"} << unknown << block5 << false;
    // An orderly close and, in the next row, a reset must both end as the same transfer error,
    // with the bar at the block that got no answer.
    QTest::newRow("the device closes the connection mid-transfer")
        << 131072 << QStringList{"--close-at", "5"} << transfer << block5 << false;
    QTest::newRow("the device resets the connection mid-transfer")
        << 131072 << QStringList{"--reset-at", "5"} << transfer << block5 << false;
    QTest::newRow("answers in single bytes, the second a space, still deliver everything")
        << 1040 << QStringList{"--single-byte-answers", "--second-byte", "space"} << succeed << 784
        << true;
    QTest::newRow("answers in two one-byte segments are read whole")
        << 1040 << QStringList{"--single-byte-answers"} << succeed << 784 << true;
    // A 1040-byte image has 1024 / 256 = 4 blocks, so block 3 is the last, at 16 + 3 * 256 = 784.
    // The bar is the same as after a success, and only the status and the absent payload tell the
    // two apart.
    QTest::newRow("a refusal of the last block in two one-byte segments is still a refusal")
        << 1040 << QStringList{"--single-byte-answers", "--answer-at", "3:*"} << flashFailed << 784
        << false;
    // The code is the answer: a device that sends it and holds the connection is not waited
    // for (the second byte would come after 30 s).
    QTest::newRow("+ alone at the first block, the connection held open")
        << 131072
        << QStringList{"--answer-at", "0:+", "--single-byte-answers", "--single-byte-gap", "30000"}
        << wrongRom << 16 << false;
    // The reply is 16 characters, then the * and one more byte, which makes the 18. The * is thus
    // there before the first block is answered, and the run ends at that block. The option text
    // holds a backslash and an r, which have to count as one byte for that sum.
    QTest::newRow("a login reply of 18 bytes: the last two are the first block's answer")
        << 131072 << QStringList{"--login-reply", "0123456789ABCDEF*\\r"} << flashFailed << 16
        << false;
    // By then the blocks have been answered, so the missing closing reply does not turn the result
    // into an error.
    QTest::newRow("a device that closes instead of a closing reply")
        << 1040 << QStringList{"--no-closing-reply"} << succeed << 784 << true;
}

void ProgramOverNamespaceLanTest::aTransferEndsAsTheDeviceAnswers() {
    QFETCH(int, imageSize);
    QFETCH(QStringList, device);
    QFETCH(QString, status);
    QFETCH(int, bar);
    QFETCH(bool, payloadComplete);
    const std::vector<std::uint8_t> image = zubrel::testing::MakeImage(imageSize, 3);
    LoadImage(image);
    // One device with the row's options, at the address that the window already has as its target.
    StartDevices({device});
    if (QTest::currentTestFailed()) return;

    PressProgram();

    QCOMPARE(Status(), status);
    QCOMPARE(Bar(), bar);
    QVERIFY(statusHistory_.contains("Waiting for Login..."));
    // Every block's address, in order, up to the one the run ended at.
    QStringList shown;
    for (const QString& text : statusHistory_) {
        if (text.startsWith("Now Programming Address = ")) shown.append(text);
    }
    // Built from the bar alone: 16 gives just 0000, and 784 gives 0000, 0100, 0200 and 0300.
    // Comparing whole lists also catches a block that is skipped or out of order.
    QStringList expected;
    for (int offset = 16; offset <= bar; offset += 256) {
        // The address leaves out the first 16 bytes. Four digits are a minimum: the last block of
        // the 131072-byte image is shown as 1FF00.
        expected.append(QString::asprintf("Now Programming Address = %04X", offset - 16));
    }
    QCOMPARE(shown, expected);
    if (payloadComplete) {
        // The device writes its copy before its closing reply; give the file a moment.
        QTRY_VERIFY2(devices_[0]->HasPayload(), qPrintable(Logs()));
        QCOMPARE(devices_[0]->Payload(), zubrel::testing::ExpectedPayload(image));
    } else {
        // A run that was cut short must not leave a payload that looks finished.
        QVERIFY2(!devices_[0]->HasPayload(), qPrintable(Logs()));
    }
}

void ProgramOverNamespaceLanTest::aSessionThatCannotOpenReportsWhy_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<QString>("status");
    // Whether the device's log shows an accepted connection, which separates a failed login from a
    // failed connect.
    QTest::addColumn<bool>("connected");
    const QString device1 = QString::fromStdString(NamespaceLan::DeviceAddress(1));
    QTest::newRow("the device closes instead of a login reply")
        << device1 << QStringList{"--refuse-login"} << "Login error!!" << true;
    QTest::newRow("the device expects another password: it closes at the password line")
        << device1 << QStringList{"--password", "another"} << "Login error!!" << true;
    // The device still answers the probe, so the run passes the discovery and fails only at port
    // 80.
    QTest::newRow("the device refuses the connection")
        << device1 << QStringList{"--no-session"} << "Connect error!!" << false;
    // The invalid top-level domain is reserved and does not resolve. A device runs here too, since
    // the discovery has to find one before the name is used.
    QTest::newRow("the target name does not resolve")
        << "no-such-device.invalid" << QStringList{} << "Connect error!!" << false;
}

void ProgramOverNamespaceLanTest::aSessionThatCannotOpenReportsWhy() {
    QFETCH(QString, address);
    QFETCH(QStringList, device);
    QFETCH(QString, status);
    QFETCH(bool, connected);
    LoadImage(zubrel::testing::MakeImage(1040));
    StartDevices({device});
    SetTargetAddress(address);
    if (QTest::currentTestFailed()) return;

    PressProgram();

    QCOMPARE(Status(), status);
    // Shows that the discovery had passed, so the error comes from opening the session.
    QVERIFY(statusHistory_.contains("Waiting for Login..."));
    // The texts are joined because contains on the list would match whole entries only, while the
    // address part varies.
    QVERIFY(!statusHistory_.join("|").contains("Now Programming Address"));
    QCOMPARE(Logs().contains("connection from"), connected);
}

// Makes the QApplication that the window needs and runs the slots. The class is defined in a
// source file, so the moc output with its slot table is included below.
QTEST_MAIN(ProgramOverNamespaceLanTest)
#include "ProgramOverNamespaceLanTest.moc"
