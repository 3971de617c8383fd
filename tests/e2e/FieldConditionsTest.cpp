// The Program command as it meets the field, each case with the real main window on real sockets
// and simulated devices on a namespace LAN: a tool host without a default route, or with its
// default route on a LAN without devices; a link that loses packets; two devices and the target
// address; two units at one address, on one LAN or behind two ports; one device behind two
// ports; devices that fall silent or reset the connection. Needs root; skips without it,
// except under CI, where not running is a failure.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>
#include <chrono>
#include <memory>

#include "NamespaceBench.h"

using namespace zubrel;
using namespace zubrel::testing;
using e2e::LanLayout;
using e2e::NamespaceLan;
using e2e::ToolPorts;
using e2e::ToolRoute;

Q_DECLARE_METATYPE(zubrel::e2e::ToolRoute)

namespace {

constexpr char kPrefix[] = "zubrel-field";
constexpr auto kSilenceLimit = std::chrono::milliseconds(2000);

const QString kSucceed = "Succeed !!";
const QString kWaitingForLogin = "Waiting for Login...";

// The simulator needs no pause before the login, and a short silence limit ends a stalled run
// in seconds; the bytes on the wire stay the same.
DeviceLinkSettings FieldSettings() {
    DeviceLinkSettings settings;
    settings.loginPause = std::chrono::milliseconds(0);
    settings.discoverySilence = std::chrono::milliseconds(300);
    settings.sessionSilenceLimit = kSilenceLimit;
    return settings;
}

std::vector<std::string> ToStd(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& item : list) out.push_back(item.toStdString());
    return out;
}

QString Address(int device) { return QString::fromStdString(NamespaceLan::DeviceAddress(device)); }

// Presses Program from inside the tool host; returns how long the command took.
std::chrono::milliseconds Program(NamespaceBench& bench) {
    QElapsedTimer clock;
    clock.start();
    bench.ClickInToolHost("IDOK");
    return std::chrono::milliseconds(clock.elapsed());
}

}  // namespace

class FieldConditionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void aToolHostOffTheTidyLanStillProgramsItsDevice_data();
    void aToolHostOffTheTidyLanStillProgramsItsDevice();
    void withTwoDevicesTheTargetAddressPicksOneOrNone_data();
    void withTwoDevicesTheTargetAddressPicksOneOrNone();
    void aDeviceThatFallsSilentOrResetsEndsTheRun_data();
    void aDeviceThatFallsSilentOrResetsEndsTheRun();
    void twoUnitsAtOneAddressAreNeverProgrammed();
    void aUnitAtTheAddressBehindEachOfTwoPortsIsNeverProgrammed();
    void oneDeviceBehindTwoPortsOfOneLanIsProgrammed_data();
    void oneDeviceBehindTwoPortsOfOneLanIsProgrammed();
    void aLoneUnitBehindAStationsThirdPortIsProgrammedThroughIt();

private:
    // The tidy LAN with two devices, shared by the cases that need no layout of their own.
    std::unique_ptr<NamespaceBench> tidy_;
};

void FieldConditionsTest::initTestCase() {
    ZUBREL32_REQUIRE_NAMESPACES();
    // The simulated devices expect the factory password.
    qunsetenv("ZUBREL32_PASSWORD");
    tidy_ = std::make_unique<NamespaceBench>(kPrefix, LanLayout{2}, FieldSettings());
    QVERIFY2(tidy_->Ok(), tidy_->Error().c_str());
}

void FieldConditionsTest::cleanup() {
    if (!tidy_) return;
    if (QTest::currentTestFailed()) qWarning().noquote() << "simulator logs:\n" << tidy_->Logs();
    for (int device = 1; device <= tidy_->Lan().Devices(); ++device) tidy_->Device(device).Forget();
}

void FieldConditionsTest::cleanupTestCase() { tidy_.reset(); }

void FieldConditionsTest::aToolHostOffTheTidyLanStillProgramsItsDevice_data() {
    QTest::addColumn<ToolRoute>("route");
    QTest::addColumn<int>("lossPercent");
    QTest::addColumn<int>("imageSize");
    // A laptop cabled straight to the device: 255.255.255.255 has no route at all.
    QTest::newRow("a tool host without a default route") << ToolRoute::None << 0 << 4112;
    // A laptop whose Wi-Fi holds the default route: the broadcast must not only go there.
    QTest::newRow("a second interface holds the default route, on a LAN without devices")
        << ToolRoute::ThroughOtherLan << 0 << 4112;
    QTest::newRow("3% of the session's packets lost each way, the largest image")
        << ToolRoute::ThroughDeviceLan << 3 << 131072;
}

void FieldConditionsTest::aToolHostOffTheTidyLanStillProgramsItsDevice() {
    QFETCH(ToolRoute, route);
    QFETCH(int, lossPercent);
    QFETCH(int, imageSize);
    if (lossPercent > 0) {
        const std::string why = NamespaceLan::WhyNoPacketLoss();
        if (!why.empty()) {
            if (qEnvironmentVariableIsSet("CI")) QFAIL(("must run under CI: " + why).c_str());
            QSKIP(("namespace tests skipped: " + why).c_str());
        }
    }
    // Packets lost at the start of a connection wait out TCP's retransmission timers (1 s for
    // the first SYN, doubling), so this link keeps the generous default silence limit.
    DeviceLinkSettings settings = FieldSettings();
    if (lossPercent > 0) settings.sessionSilenceLimit = DeviceLinkSettings{}.sessionSilenceLimit;
    NamespaceBench bench(kPrefix, LanLayout{1, route, lossPercent}, settings);
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    QVERIFY(bench.StartDevice(1, {}));
    const auto image = MakeImage(static_cast<std::size_t>(imageSize), 9);
    bench.Load(image);
    bench.SetAddress(Address(1));

    Program(bench);

    QVERIFY2(bench.Status() == kSucceed, qPrintable(bench.Status() + "\n" + bench.Logs()));
    QTRY_VERIFY2(bench.Device(1).HasPayload(), qPrintable(bench.Logs()));
    QCOMPARE(bench.Device(1).Payload(), ExpectedPayload(image));
    // The device heard the probe as a broadcast, from the tool's address on its LAN.
    const QString log = bench.Logs();
    QVERIFY2(log.contains("probe of 20 bytes from 198.18.0.1:"), qPrintable(log));
    QVERIFY2(log.contains(" to 255.255.255.255:36, as expected"), qPrintable(log));
    if (lossPercent > 0) {
        const long dropped = bench.Lan().DroppedSessionPackets();
        QVERIFY2(dropped > 0, qPrintable(QString("packets dropped: %1").arg(dropped)));
        qInfo("%ld session packets dropped", dropped);
    }
}

void FieldConditionsTest::withTwoDevicesTheTargetAddressPicksOneOrNone_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("programmed");  // the device that gets the session; 0: none
    QTest::newRow("the target is the second device") << Address(2) << kSucceed << 2;
    QTest::newRow("the target is an address neither device has")
        << "198.18.0.99"
        << "Multiple devices detected, please specify target IP address!!" << 0;
}

void FieldConditionsTest::withTwoDevicesTheTargetAddressPicksOneOrNone() {
    QFETCH(QString, target);
    QFETCH(QString, status);
    QFETCH(int, programmed);
    const auto image = MakeImage(1040, 4);
    tidy_->Load(image);
    tidy_->SetAddress(target);
    QVERIFY(tidy_->StartDevice(1, {}));
    QVERIFY(tidy_->StartDevice(2, {}));

    Program(*tidy_);

    QCOMPARE(tidy_->Status(), status);
    for (int device = 1; device <= 2; ++device) {
        const bool connected =
            QString::fromStdString(tidy_->Device(device).Log()).contains("connection from");
        QVERIFY2(connected == (device == programmed), qPrintable(tidy_->Logs()));
    }
    if (programmed == 0) {
        QVERIFY(!tidy_->statuses.contains(kWaitingForLogin));
        return;
    }
    QTRY_VERIFY2(tidy_->Device(programmed).HasPayload(), qPrintable(tidy_->Logs()));
    QCOMPARE(tidy_->Device(programmed).Payload(), ExpectedPayload(image));
}

// Two units fresh from the factory on one switch answer from the same address: flashing one of
// them and saying "Succeed !!" would send the operator off with the other unit unflashed.
void FieldConditionsTest::twoUnitsAtOneAddressAreNeverProgrammed() {
    LanLayout layout{2};
    layout.devicesAtFirstAddress = 1;
    NamespaceBench bench(kPrefix, layout, FieldSettings());
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    QVERIFY(bench.StartDevice(1, {}));
    QVERIFY(bench.StartDevice(2, {}));
    bench.Load(MakeImage(1040, 4));
    bench.SetAddress(Address(1));

    Program(bench);

    QCOMPARE(bench.Status(),
             QString("Multiple devices detected, please specify target IP address!!"));
    QVERIFY(!bench.statuses.contains(kWaitingForLogin));
    const QString log = bench.Logs();
    // The broadcast probe; a probe to the address alone may follow, to confirm an old entry.
    QCOMPARE(log.count(QRegularExpression("probe of 20 bytes from 198\\.18\\.0\\.1:[0-9]+ to "
                                          "255\\.255\\.255\\.255:36")),
             2);
    QVERIFY2(!log.contains("connection from"), qPrintable(log));
}

// A flashing station with a port per unit: the units behind two ports answer from the address
// set, each through its own port, and are two units.
void FieldConditionsTest::aUnitAtTheAddressBehindEachOfTwoPortsIsNeverProgrammed() {
    LanLayout layout{1};
    layout.ports = ToolPorts::PortPerLan;
    layout.devicesOnOtherLans = 1;
    NamespaceBench bench(kPrefix, layout, FieldSettings());
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    QVERIFY(bench.StartDevice(1, {}));
    QVERIFY(bench.StartDevice(2, {}));
    bench.Load(MakeImage(1040, 4));
    bench.SetAddress(Address(1));

    Program(bench);

    QCOMPARE(bench.Status(),
             QString("Multiple devices detected, please specify target IP address!!"));
    const QString log = bench.Logs();
    QCOMPARE(log.count("to 255.255.255.255:36"), 2);
    QVERIFY2(!log.contains("connection from"), qPrintable(log));
}

// Wired and Wi-Fi on one network: the device answers each port's probe and is one device, also
// when it never asks for the host's addresses (the kernel then asks for it afresh).
void FieldConditionsTest::oneDeviceBehindTwoPortsOfOneLanIsProgrammed_data() {
    QTest::addColumn<bool>("neverAsks");
    QTest::newRow("a device that asks for the host") << false;
    QTest::newRow("a device that never asks") << true;
}

void FieldConditionsTest::oneDeviceBehindTwoPortsOfOneLanIsProgrammed() {
    QFETCH(bool, neverAsks);
    LanLayout layout{1};
    layout.ports = ToolPorts::TwoOnOneLan;
    NamespaceBench bench(kPrefix, layout, FieldSettings());
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    if (neverAsks) QVERIFY2(bench.Lan().NeverAsks(1), bench.Error().c_str());
    QVERIFY(bench.StartDevice(1, {}));
    const auto image = MakeImage(1040, 6);
    bench.Load(image);
    bench.SetAddress(Address(1));

    Program(bench);

    QCOMPARE(bench.Status(), kSucceed);
    QCOMPARE(QString::fromStdString(bench.Device(1).Log()).count("to 255.255.255.255:36"), 2);
    QTRY_VERIFY2(bench.Device(1).HasPayload(), qPrintable(bench.Logs()));
    QCOMPARE(bench.Device(1).Payload(), ExpectedPayload(image));
}

// A station of four ports at one subnet, which the kernel routes through eth0; the one unit is
// behind eth2, and the window's session reaches it there.
void FieldConditionsTest::aLoneUnitBehindAStationsThirdPortIsProgrammedThroughIt() {
    LanLayout layout{0};
    layout.ports = ToolPorts::PortPerLan;
    layout.lans = 4;
    NamespaceBench bench(kPrefix, layout, FieldSettings());
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    const int unit = bench.AddDevice(3, Address(1).toStdString());
    QVERIFY2(unit != 0, bench.Error().c_str());
    QVERIFY(bench.StartDevice(unit, {}));
    const auto image = MakeImage(1296, 7);
    bench.Load(image);
    bench.SetAddress(Address(1));

    Program(bench);

    QCOMPARE(bench.Status(), kSucceed);
    QTRY_VERIFY2(bench.Device(unit).HasPayload(), qPrintable(bench.Logs()));
    QCOMPARE(bench.Device(unit).Payload(), ExpectedPayload(image));
}

void FieldConditionsTest::aDeviceThatFallsSilentOrResetsEndsTheRun_data() {
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<QStringList>("statuses");  // the run ends with one of these
    QTest::addColumn<int>("bar");               // -1: no block was shown
    QTest::addColumn<bool>("endsBySilence");    // only the silence limit can end this run
    QTest::newRow("silent in the middle of the transfer")
        << QStringList{"--stall-at", "5"} << QStringList{"Transfer error!!"} << 16 + 5 * 256
        << true;
    QTest::newRow("silent before its login reply")
        << QStringList{"--stall-after", "command"} << QStringList{"Login error!!"} << -1 << true;
    // The reset may beat the tool's own news that the connection stands ("Connect error!!");
    // otherwise a send of the login lines fails. Either way the run must say it ended.
    QTest::newRow("a reset right after accepting the connection")
        << QStringList{"--reset-after", "connect"}
        << QStringList{"Login error!!", "Connect error!!"} << -1 << false;
}

void FieldConditionsTest::aDeviceThatFallsSilentOrResetsEndsTheRun() {
    QFETCH(QStringList, device);
    QFETCH(QStringList, statuses);
    QFETCH(int, bar);
    QFETCH(bool, endsBySilence);
    tidy_->Load(MakeImage(4112, 6));
    tidy_->window.SetProgressPos(0);
    tidy_->SetAddress(Address(1));
    QVERIFY(tidy_->StartDevice(1, ToStd(device)));

    const std::chrono::milliseconds took = Program(*tidy_);

    QVERIFY2(statuses.contains(tidy_->Status()),
             qPrintable(tidy_->statuses.join(" | ") + "\n" + tidy_->Logs()));
    QCOMPARE(tidy_->Bar()->value(), bar < 0 ? 0 : bar);
    QVERIFY(!tidy_->sessionSocket.IsOpen());
    QVERIFY(!tidy_->Device(1).HasPayload());
    if (endsBySilence) {
        // The limit, not an earlier give-up nor a much later one, ended the wait.
        QVERIFY2(took >= kSilenceLimit && took < kSilenceLimit + std::chrono::seconds(4),
                 qPrintable(QString("the run took %1 ms").arg(took.count())));
        QTRY_VERIFY2(QString::fromStdString(tidy_->Device(1).Log())
                         .contains("the tool closed the stalled connection"),
                     qPrintable(tidy_->Logs()));
    }
}

QTEST_MAIN(FieldConditionsTest)
#include "FieldConditionsTest.moc"
