// 500 Program runs in a row against one simulated device over a namespace link: every run must
// succeed with the payload delivered byte for byte, and the process must not gain file
// descriptors or resident memory between run 50 and run 500.
#include <malloc.h>
#include <unistd.h>

#include <QtTest>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "NamespaceBench.h"

using namespace zubrel;
using namespace zubrel::testing;

namespace {

constexpr int kRuns = 500;
constexpr int kMeasureFrom = 50;

int OpenFileDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Resident memory once the allocator has handed its free pages back, so that the figure shows
// what the process holds rather than how the heap happens to be laid out.
long ResidentKiB() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

}  // namespace

class SoakTest : public QObject {
    Q_OBJECT

private slots:
    void fiveHundredRunsInARowAllSucceedAndLeakNothing();
};

void SoakTest::fiveHundredRunsInARowAllSucceedAndLeakNothing() {
    ZUBREL32_REQUIRE_NAMESPACES();
    // The login pause and the discovery silence are cut short here only, so that 500 runs
    // fit in CI; every byte on the wire stays the same.
    DeviceLinkSettings settings;
    settings.loginPause = std::chrono::milliseconds(0);
    settings.discoverySilence = std::chrono::milliseconds(100);
    NamespaceBench bench("zubrel-soak", 1, settings);
    QVERIFY2(bench.Ok(), bench.Error().c_str());
    QVERIFY(bench.StartDevice(1, {}));

    int descriptorsAt50 = 0;
    long residentAt50 = 0;
    for (int run = 1; run <= kRuns; ++run) {
        // A different image each time, so a stale payload can never pass for a new one.
        const auto image = MakeImage(1040 + 256 * static_cast<std::size_t>(run % 13),
                                     static_cast<std::uint8_t>(run));
        bench.Load(image);
        bench.ClickInToolHost("IDOK");
        QVERIFY2(
            bench.Status() == "Succeed !!",
            qPrintable(QString("run %1: %2\n%3")
                           .arg(run)
                           .arg(bench.Status(), QString::fromStdString(bench.Device(1).Log()))));
        QTRY_VERIFY(bench.Device(1).HasPayload());
        QVERIFY2(bench.Device(1).Payload() == ExpectedPayload(image),
                 qPrintable(QString::number(run)));
        if (run % 50 == 0)
            std::printf("soak: run %d: %ld KiB resident, %d open descriptors\n", run, ResidentKiB(),
                        OpenFileDescriptors());
        if (run == kMeasureFrom) {
            descriptorsAt50 = OpenFileDescriptors();
            residentAt50 = ResidentKiB();
        }
    }
    const int descriptorsAt500 = OpenFileDescriptors();
    const long residentAt500 = ResidentKiB();
    std::printf(
        "soak: %d runs, all \"Succeed !!\"; open descriptors run %d: %d, run %d: %d; "
        "resident memory run %d: %ld KiB, run %d: %ld KiB (%+ld KiB)\n",
        kRuns, kMeasureFrom, descriptorsAt50, kRuns, descriptorsAt500, kMeasureFrom, residentAt50,
        kRuns, residentAt500, residentAt500 - residentAt50);
    QCOMPARE(descriptorsAt500, descriptorsAt50);
    // The sanitizer's quarantine keeps freed memory resident on purpose: judge memory in the
    // normal build only.
    if (!UnderAddressSanitizer()) QVERIFY(residentAt500 - residentAt50 < 256);
}

QTEST_MAIN(SoakTest)
#include "SoakTest.moc"
