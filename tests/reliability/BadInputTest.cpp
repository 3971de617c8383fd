// What an operator or a file can hand the tool: odd images, unreachable or malformed addresses
// and password settings the protocol cannot carry. Each gives its own status text, blocks
// nothing, and leaves alone the state it should not touch.
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "CZubrel32Dlg.h"
#include "SystemSockets.h"
#include "gui/AddressEntry.h"
#include "gui/MainWindowHarness.h"
#include "gui/ScriptedChooser.h"
#include "image/ImageState.h"
#include "support/OfflineNetwork.h"
#include "support/ScriptedSockets.h"
#include "support/TempDir.h"

using namespace zubrel;
using namespace zubrel::testing;

namespace {

// Drives the real main window through its buttons with bad files, addresses and passwords, and
// reads the outcome from its text fields, its progress bar and the sockets it was given. Each test
// row builds a fresh Bench and first loads a good 4112-byte image, so there is earlier state that
// a bad input could damage. The row's input then goes in through the chooser, the address entry or
// the environment, and a click on IDOK starts a run where one is wanted. Clicks return only when
// the command has ended, so the checks can follow directly.
const QString kVersion = "SNMP Version : 2008-02-20";
const QString kFormatError = "File Format Error!!";
const QString kOpenError = "File open error!!";
constexpr int kGoodImageLength = 4096;  // from the 4112-byte image each case starts from

// The real window; discovery is scripted, the session socket is chosen by the test.
struct Bench {
    // Only a reference to the session socket is passed on, so the caller must declare the socket
    // before the Bench and thus destroy it after.
    explicit Bench(StreamSocket& session)
        : window(image, discovery, session, chooser, ImmediateSettings()) {
        window.show();
    }
    QString Text(const char* name) const { return window.findChild<QLineEdit*>(name)->text(); }
    void Click(const char* name) {
        QTest::mouseClick(window.findChild<QPushButton*>(name), Qt::LeftButton);
    }
    // The answer has to be queued before the click, because the chooser is asked during it and an
    // empty queue means the operator cancelled.
    void Load(const std::string& path) {
        chooser.Answer({path});
        Click("IDC_LOAD_BIN");
    }
    void SetAddress(const QString& typed) { EnterTargetAddress(window, typed); }
    QProgressBar* Bar() const { return window.findChild<QProgressBar*>("IDC_PROGRESS1"); }

    image::ImageState image;
    ScriptedDatagramSocket discovery;
    ScriptedChooser chooser;
    TempDir folder;
    // Declared last on purpose of lifetime: the window is built from references to the members
    // above, so they must be constructed before it and destroyed after it.
    CZubrel32Dlg window;
};

// Says how the odd file is made. Only Bytes uses the row's bytes column; the other kinds leave it
// empty.
enum class ImageKind { Bytes, SparseGigabyte, Directory, Fifo, Vanished };

}  // namespace

// Lets the enum travel through a QtTest data column. The macro must stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(ImageKind)

class BadInputTest : public QObject {
    Q_OBJECT

private slots:
    void anImageFileIsJudgedAndNeverTakenOnTrust_data();
    void anImageFileIsJudgedAndNeverTakenOnTrust();
    void anAddressThatLeadsNowhereEndsInConnectError_data();
    void anAddressThatLeadsNowhereEndsInConnectError();
    void aPasswordSettingTheLinesCannotCarryIsRefusedBeforeAnythingIsSent_data();
    void aPasswordSettingTheLinesCannotCarryIsRefusedBeforeAnythingIsSent();
    // Runs after every row, even a failed one, so a password set by one row cannot reach the next.
    void cleanup() { qunsetenv("ZUBREL32_PASSWORD"); }
};

void BadInputTest::anImageFileIsJudgedAndNeverTakenOnTrust_data() {
    QTest::addColumn<ImageKind>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("payloadLength");  // -1: the earlier image's stays
    QTest::addColumn<bool>("programmable");

    QTest::newRow("empty") << ImageKind::Bytes << QByteArray() << kFormatError << 0 << false;
    QTest::newRow("one byte") << ImageKind::Bytes << QByteArray("M") << kFormatError << 0 << false;
    QTest::newRow("five bytes") << ImageKind::Bytes << QByteArray("MURDA") << kFormatError << 0
                                << false;
    // The signature alone decides the status text, so this row shows the version line's text
    // although the payload length is 0 and there is nothing to program.
    QTest::newRow("six bytes: signed, nothing to send")
        << ImageKind::Bytes << QByteArray("MURDAX") << kVersion << 0 << false;
    QTest::newRow("header only: signed, nothing to send")
        << ImageKind::Bytes << QByteArray("MURDAX0123456789") << kVersion << 0 << false;
    QTest::newRow("1 GiB sparse file: the first 131072 bytes")
        << ImageKind::SparseGigabyte << QByteArray() << kVersion << 131072 << true;
    // A failed open must not touch the earlier image: -1 asks for its length of 4096 and the image
    // stays programmable.
    QTest::newRow("a directory named .BIN")
        << ImageKind::Directory << QByteArray() << kOpenError << -1 << true;
    QTest::newRow("a FIFO named .BIN")
        << ImageKind::Fifo << QByteArray() << kOpenError << -1 << true;
    QTest::newRow("a file gone since it was chosen")
        << ImageKind::Vanished << QByteArray() << kOpenError << -1 << true;
}

void BadInputTest::anImageFileIsJudgedAndNeverTakenOnTrust() {
    QFETCH(ImageKind, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, status);
    QFETCH(int, payloadLength);
    QFETCH(bool, programmable);

    ScriptedStreamSocket session;
    Bench bench(session);
    // Gives the window a length, a bar range and a version line that the odd file may or may not
    // replace.
    bench.Load(bench.folder.Write("good.BIN", MakeImage(4112)));
    QCOMPARE(bench.Text("IDC_VERSION_LINE"), kVersion);

    const std::string path = bench.folder.File("odd.BIN");
    switch (kind) {
        case ImageKind::Bytes:
            bench.folder.Write("odd.BIN", {bytes.begin(), bytes.end()});
            break;
        case ImageKind::SparseGigabyte:
            bench.folder.Write("odd.BIN", MakeImage(64));
            std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
            break;
        case ImageKind::Directory:
            std::filesystem::create_directory(path);
            break;
        case ImageKind::Fifo:
            QCOMPARE(::mkfifo(path.c_str(), 0600), 0);
            break;
        // Nothing is written, so the chosen path names a file that does not exist.
        case ImageKind::Vanished:
            break;
    }
    bench.Load(path);

    QCOMPARE(bench.Text("IDC_STATUS"), status);
    const int expectedLength = payloadLength < 0 ? kGoodImageLength : payloadLength;
    QCOMPARE(bench.image.PayloadLength(), expectedLength);
    QCOMPARE(bench.image.HoldsProgrammableImage(), programmable);
    // Only a signed image moves the bar's range; the version line keeps its text throughout.
    QCOMPARE(bench.Bar()->maximum(), status == kVersion ? expectedLength : kGoodImageLength);
    QCOMPARE(bench.Text("IDC_VERSION_LINE"), kVersion);

    // Without a programmable image the run must be refused before either socket is touched.
    if (!programmable) {
        bench.Click("IDOK");
        QCOMPARE(bench.Text("IDC_STATUS"), QString("No valid BIN file loaded!!"));
        QCOMPARE(bench.discovery.Opens(), 0);
        QCOMPARE(session.Creates(), 0);
    }
}

void BadInputTest::anAddressThatLeadsNowhereEndsInConnectError_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    const QString longName(120, 'a');
    QTest::newRow("empty") << ""
                           << "";
    // Spaces are kept as typed, not trimmed to an empty address.
    QTest::newRow("spaces") << "   "
                            << "   ";
    QTest::newRow("120 characters: 99 kept") << longName << longName.left(99);
    QTest::newRow("five parts") << "198.18.0.1.5"
                                << "198.18.0.1.5";
    QTest::newRow("a part over 255") << "198.18.0.256"
                                     << "198.18.0.256";
    QTest::newRow("an empty part") << "198..0.1"
                                   << "198..0.1";
    // In the traditional reading of three-part addresses the last part fills the two low bytes, so
    // 198.18.1 stands for 198.18.0.1.
    QTest::newRow("three parts, read as an address") << "198.18.1"
                                                     << "198.18.1";
    // The .invalid ending is reserved and never resolves.
    QTest::newRow("a name that does not resolve") << "no-such-device.invalid"
                                                  << "no-such-device.invalid";
    QTest::newRow("a name with a space inside") << "device one"
                                                << "device one";
}

void BadInputTest::anAddressThatLeadsNowhereEndsInConnectError() {
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    const std::string why = OfflineNetwork::WhyUnavailable();
    if (!why.empty()) {
        // On a CI machine a missing namespace is a failure, so these rows cannot drop out
        // unnoticed; elsewhere they are skipped.
        if (qEnvironmentVariableIsSet("CI")) QFAIL(why.c_str());
        QSKIP(why.c_str());
    }
    // Lookups and connects go nowhere in a namespace of their own.
    OfflineNetwork offline;
    QVERIFY(offline.Entered());

    // A real socket, so that real lookups and connects fail. It is created after the move into the
    // offline namespace, and discovery stays scripted.
    SystemStreamSocket session;
    Bench bench(session);
    bench.Load(bench.folder.Write("good.BIN", MakeImage(4112)));
    bench.SetAddress(typed);
    QCOMPARE(QString::fromStdString(bench.window.TargetAddress()), kept);
    QCOMPARE(bench.Text("IDC_ADDRESS_LINE"), "Now IP address = " + kept);

    // One device has to answer discovery, or the run would end before it ever tried to connect to
    // the typed address.
    bench.discovery.QueueReply({0x43, 0x21, 0x30, 0x39});
    bench.Click("IDOK");

    QCOMPARE(bench.Text("IDC_STATUS"), QString("Connect error!!"));
    QVERIFY(!session.IsOpen());
    // No block went out, so the bar has not moved.
    QCOMPARE(bench.Bar()->value(), 0);
}

void BadInputTest::aPasswordSettingTheLinesCannotCarryIsRefusedBeforeAnythingIsSent_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("status");
    QTest::newRow("126 characters") << QByteArray(126, 'p') << "Password setting error!!";
    QTest::newRow("a carriage return") << QByteArray("pass\rword") << "Password setting error!!";
    QTest::newRow("a line feed") << QByteArray("pass\n") << "Password setting error!!";
    QTest::newRow("set to nothing") << QByteArray("") << "Password setting error!!";
    QTest::newRow("125 characters still go out") << QByteArray(125, 'p') << "No device detected!!";
}

void BadInputTest::aPasswordSettingTheLinesCannotCarryIsRefusedBeforeAnythingIsSent() {
    QFETCH(QByteArray, password);
    QFETCH(QString, status);
    ScriptedStreamSocket session;
    Bench bench(session);
    bench.Load(bench.folder.Write("good.BIN", MakeImage(4112)));
    // Set after the window is built and the image loaded, so the setting has to be read when the
    // run starts.
    qputenv("ZUBREL32_PASSWORD", password);

    bench.Click("IDOK");

    QCOMPARE(bench.Text("IDC_STATUS"), status);
    const bool refused = status == "Password setting error!!";
    // Works both ways: a refused password must leave no datagram sent, and the accepted one must
    // have sent at least one.
    QCOMPARE(bench.discovery.SentDatagrams().empty(), refused);
    // Holds for the accepted password too, because without a detected device no session is opened.
    QCOMPARE(session.Creates(), 0);
    QVERIFY(!QString::fromUtf8(session.SentText().c_str()).contains("pass"));
}

QTEST_MAIN(BadInputTest)
#include "BadInputTest.moc"
