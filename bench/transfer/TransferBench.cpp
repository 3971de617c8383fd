// Transfer benchmark: a 131072-byte image flashed into the simulated device through the real
// main window (offscreen) and through a raw client with no window, side by side over the same
// namespace link, with the device answering at once and after 1 ms; the window's work per
// block; and how long discovery takes when no device answers and the probe goes out through
// every interface of the tool's host. Prints medians.
//
// Runs inside the tool's namespace; bench/transfer/run.sh builds the link and starts it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CZubrel32Dlg.h"
#include "EventStopwatch.h"
#include "RawFlashClient.h"
#include "SimulatedDevice.h"
#include "SystemSockets.h"
#include "TimedLink.h"
#include "devicelink/ProgramCommand.h"
#include "image/ImageState.h"
#include "qtcommon/FileChooser.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
// 131072 / 256 = 512 blocks. Every per-block figure is a whole-run total divided by this, so it
// must change together with the image size.
constexpr int kBlocks = 512;

class NextFileChooser final : public FileChooser {
public:
    // Answers at once with the path in `next`, so the load button works without a file dialog.
    // `next` has to be set before that button is clicked.
    std::vector<std::string> ChooseImageFiles(QWidget*) override { return {next}; }
    std::string next;
};

// Takes the values by copy because it sorts them. An even count averages the two middle values: 3,
// 1, 2, 10 sorts to 1, 2, 3, 10 and gives 2.5. An empty list gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Arguments {
    std::string deviceNetns;
    std::string deviceAddress = "198.18.1.2";
    std::string simulator = ZUBREL32_DEVICESIM;
    int runs = 7;
};

// Returns the exit status to end with, or -1 to go on.
int Parse(int argc, char** argv, Arguments& out) {
    CLI::App app{
        "Times a transfer through the window against a raw client, and discovery with "
        "no device (run it through bench/transfer/run.sh, as root)",
        "zubrel32-transfer-bench"};
    app.add_option("--device-netns", out.deviceNetns, "The device's network namespace")->required();
    app.add_option("--device-address", out.deviceAddress, "The device's address");
    app.add_option("--simulator", out.simulator, "The device simulator");
    app.add_option("--runs", out.runs, "Runs of each kind")->check(CLI::Range(1, 1000));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports a request for help by throwing. exit() prints the fitting text and
        // returns 0 for help, which is kept, while every real parse error becomes status 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    return -1;
}

class Bench {
public:
    // Drives the real window the way an operator would: it loads the image, then enters the
    // address. Nothing here reports failure, so the caller has to ask Ready() before any
    // measurement.
    explicit Bench(const Arguments& arguments) : arguments_(arguments) {
        // The login pause only delays the start of the session; the figure runs from
        // "Waiting for Login..." to "Succeed !!", so leave it out of every run.
        zubrel::DeviceLinkSettings settings;
        settings.loginPause = std::chrono::milliseconds(0);
        window_ = std::make_unique<CZubrel32Dlg>(image_, discoverySocket_, sessionSocket_, chooser_,
                                                 settings);
        sessionSocket_.SetWaitHook([this] { TimedHook(); });
        status_ = window_->findChild<QLineEdit*>("IDC_STATUS");
        // textChanged fires while the line edit takes the new text, and only when the text differs
        // from the old one. The two moments therefore belong to the latest run that showed these
        // texts, including the timed runs that pass through this window.
        QObject::connect(status_, &QLineEdit::textChanged, [this](const QString& text) {
            if (text == "Waiting for Login...") loginAt_ = Clock::now();
            if (text == "Succeed !!") succeedAt_ = Clock::now();
        });
        window_->show();
        // Runs the event loop until the window is exposed or the wait times out. The result is
        // kept for Ready().
        exposed_ = QTest::qWaitForWindowExposed(window_.get());

        imageBytes_ = zubrel::testing::MakeImage(131072, 5);
        // The last block reaches 16 bytes past the image: zeros.
        expectedPayload_.assign(imageBytes_.begin() + 16, imageBytes_.end());
        // Leaving out the 16-byte header keeps 131072 - 16 = 131056 bytes, and this adds 16 zeros
        // to reach the full 512 blocks.
        expectedPayload_.resize(131072, 0);
        chooser_.next = folder_.Write("bench.BIN", imageBytes_);
        QTest::mouseClick(window_->findChild<QPushButton*>("IDC_LOAD_BIN"), Qt::LeftButton);

        // Queued before the click below, because that click opens a modal dialog and does not
        // return until the dialog closes. The zero timer fires inside the dialog's own event loop,
        // fills in the address and presses OK. Queued after the click, it would never get the
        // chance.
        QTimer::singleShot(0, [this] {
            QWidget* dialog = QApplication::activeModalWidget();
            auto* edit = dialog->findChild<QLineEdit*>("IDC_ADDRESS_EDIT");
            // With everything selected, the typed address replaces what the field held instead of
            // being added to it.
            edit->selectAll();
            QTest::keyClicks(edit, QString::fromStdString(arguments_.deviceAddress));
            QTest::mouseClick(dialog->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
        });
        QTest::mouseClick(window_->findChild<QPushButton*>("IDC_IPADDRESS"), Qt::LeftButton);
    }
    // The hook captures this object and uses window_, which is destroyed before the socket.
    // Clearing it here, while all members still exist, keeps the socket from calling into a window
    // that is gone.
    ~Bench() { sessionSocket_.SetWaitHook({}); }

    // Checks the effects of the constructor's clicks: the payload length shows that the image was
    // loaded, and the target address that the dialog accepted the typed text.
    bool Ready() const {
        return exposed_ && image_.PayloadLength() == 131072 &&
               window_->TargetAddress() == arguments_.deviceAddress;
    }

    struct Figures {
        double windowMs = 0;     // the Program button, as an operator presses it
        double timedMs = 0;      // the same through the stopwatches below
        double noWindowMs = 0;   // the device link with a window that does nothing
        double rawMs = 0;        // the raw client
        double windowOpsUs = 0;  // per block, from the timed runs
        double fieldTextUs = 0;
        double progressUs = 0;
        double pumpUs = 0;
        double sendUs = 0;
        double receiveUs = 0;
        double hookUs = 0;
    };

    // The four kinds of run in turn, so drift in the machine's load hits them alike.
    bool CompareTransfers(const char* delay, Figures& figures, int runs = 0) {
        // 0 stands for the number given with --runs. A caller passes another count to override it,
        // as main does for its single extra transfer.
        if (runs == 0) runs = arguments_.runs;
        // One simulator serves all the runs of a call, so every kind of run meets the same device
        // and the same answer delay.
        zubrel::e2e::SimulatedDevice device(arguments_.simulator, folder_.File(""), "bench-device");
        if (!device.Start(arguments_.deviceNetns, {"--delay-ms", delay})) {
            std::fprintf(stderr, "the simulator did not start\n");
            return false;
        }
        std::vector<double> window, timed, noWindow, raw, windowOps, send, receive, hook, fieldText,
            progress, pump;
        for (int run = 0; run < runs; ++run) {
            // Clears the moments of the previous run. The check below then notices a run that
            // never showed the login text, even if the status line reads as a success.
            loginAt_ = succeedAt_ = Clock::time_point{};
            // The click holds the whole transfer, so the status line can be read as soon as it
            // returns.
            QTest::mouseClick(window_->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
            if (status_->text() != "Succeed !!" || loginAt_ == Clock::time_point{}) {
                std::fprintf(stderr, "window run ended with \"%s\"\n%s\n",
                             status_->text().toUtf8().constData(), device.Log().c_str());
                return false;
            }
            // Only the button run is compared byte for byte. The direct runs below are judged by
            // their last status text, and the raw client by its return value.
            if (device.Payload() != expectedPayload_) {
                std::fprintf(stderr, "the device did not receive the image byte for byte\n%s\n",
                             device.Log().c_str());
                return false;
            }
            window.push_back(Milliseconds(succeedAt_ - loginAt_));

            for (const bool withWindow : {true, false}) {
                // With the real window behind it, the stopwatch passes each call on. With null it
                // only records, which leaves the cost of the link itself.
                zubrel::bench::TimedWindow stopwatch(withWindow ? window_.get() : nullptr);
                zubrel::bench::TimedStreamSocket socket(sessionSocket_);
                // The button run above also went through the hook and added to this total, so it
                // is reset before each direct run.
                hookTime_ = {};
                // The hook would go on painting the real window during the run that is meant to
                // have none. It is put back right after the run, before the status check can
                // return, so the next button run has it again.
                if (!withWindow) sessionSocket_.SetWaitHook({});
                RunDirect(stopwatch, socket);
                if (!withWindow) sessionSocket_.SetWaitHook([this] { TimedHook(); });
                if (stopwatch.lastStatus != "Succeed !!") {
                    std::fprintf(stderr, "direct run ended with \"%s\"\n",
                                 stopwatch.lastStatus.c_str());
                    return false;
                }
                const double total = Milliseconds(stopwatch.succeedAt - stopwatch.loginAt);
                if (!withWindow) {
                    noWindow.push_back(total);
                    continue;
                }
                timed.push_back(total);
                // The stopwatches cover the whole of RunDirect, so calls made outside the blocks
                // are spread over them too. As an example, 51.2 ms in total gives 51.2 * 1000 /
                // 512 = 100 us per block.
                windowOps.push_back(Milliseconds(stopwatch.windowTime) * 1000 / kBlocks);
                fieldText.push_back(Milliseconds(stopwatch.fieldTextTime) * 1000 / kBlocks);
                progress.push_back(Milliseconds(stopwatch.progressTime) * 1000 / kBlocks);
                pump.push_back(Milliseconds(stopwatch.pumpTime) * 1000 / kBlocks);
                send.push_back(Milliseconds(socket.sendTime) * 1000 / kBlocks);
                receive.push_back(Milliseconds(socket.receiveTime) * 1000 / kBlocks);
                hook.push_back(Milliseconds(hookTime_) * 1000 / kBlocks);
            }

            // No status texts mark the span here, so the clock runs around the entire Flash call.
            const auto start = Clock::now();
            if (!zubrel::bench::RawFlashClient::Flash(arguments_.deviceAddress, 80, "queuewarbling",
                                                      imageBytes_, 131072)) {
                std::fprintf(stderr, "raw client failed\n%s\n", device.Log().c_str());
                return false;
            }
            raw.push_back(Milliseconds(Clock::now() - start));
        }
        // Filled by position, so this order has to match the order of the fields in Figures.
        // Swapping two fields would still compile and would print the numbers under the wrong
        // headings. On a failed run the caller's figures stay untouched.
        figures = {Median(window),    Median(timed),     Median(noWindow), Median(raw),
                   Median(windowOps), Median(fieldText), Median(progress), Median(pump),
                   Median(send),      Median(receive),   Median(hook)};
        return true;
    }

    // The window's share of one block, alone: the bar, the status text and the pump the
    // Program command does before each send.
    double WindowWorkPerBlockMicroseconds() {
        std::vector<double> samples;
        // Each round is one sample, already averaged over 512 blocks, and the median is taken over
        // the five rounds. main divides the event counts by the same five rounds, so the two must
        // agree.
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            for (int block = 0; block < kBlocks; ++block) {
                // Offsets count the 16-byte header: block 0 stands at 16 and block 511 at 130832.
                // The text shows the address without the header, so the last one reads 1FF00; %04X
                // sets only a minimum width.
                const int offset = 16 + 256 * block;
                window_->SetProgressPos(offset);
                char text[48];
                std::snprintf(text, sizeof text, "Now Programming Address = %04X", offset - 16);
                window_->SetFieldText(zubrel::WindowField::Status, text);
                window_->PumpPendingMessages();
            }
            samples.push_back(Milliseconds(Clock::now() - start) * 1000.0 / kBlocks);
        }
        return Median(samples);
    }

    // The interfaces the probe goes out through, by name.
    std::string ProbeInterfaces() {
        std::string names;
        for (const zubrel::BroadcastInterface& through : discoverySocket_.BroadcastInterfaces()) {
            names += (names.empty() ? "" : ", ") + through.name;
        }
        return names;
    }

    // From the click to the refusal, nobody answering the probe.
    double DiscoveryWithNoDeviceMs(int runs) {
        std::vector<double> samples;
        for (int run = 0; run < runs; ++run) {
            const auto start = Clock::now();
            QTest::mouseClick(window_->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
            samples.push_back(Milliseconds(Clock::now() - start));
            if (status_->text() != "No device detected!!") return -1;
        }
        return Median(samples);
    }

private:
    // The socket calls this while it waits for an answer, so this time is also contained in the
    // receive time. The two columns overlap and must not be added up.
    void TimedHook() {
        const auto start = Clock::now();
        window_->ServePaintRequests();
        hookTime_ += Clock::now() - start;
    }

    // The Program command's sequence as OnOK runs it, through the given window and socket.
    // The discovery silence is cut to 200 ms here: it lies outside the measured span.
    void RunDirect(zubrel::MainWindowOps& window, zubrel::StreamSocket& socket) {
        zubrel::DeviceLinkSettings settings;
        settings.loginPause = std::chrono::milliseconds(0);
        settings.discoverySilence = std::chrono::milliseconds(200);
        const zubrel::ProgramContext context{
            window,           image_,
            discoverySocket_, socket,
            settings,         window_->TargetAddress(),
            "queuewarbling",  zubrel::SleepThroughPause,
        };
        zubrel::RunProgramCommand(context);
    }

    // Held by reference, so the arguments must outlive the bench. In main they are declared first.
    const Arguments& arguments_;
    zubrel::testing::TempDir folder_;
    zubrel::image::ImageState image_;
    zubrel::SystemDatagramSocket discoverySocket_;
    zubrel::SystemStreamSocket sessionSocket_;
    NextFileChooser chooser_;
    // Built from references to the image, the sockets and the chooser. Being declared after them,
    // it is destroyed before them and never holds a dangling reference.
    std::unique_ptr<CZubrel32Dlg> window_;
    QLineEdit* status_ = nullptr;
    bool exposed_ = false;
    std::vector<std::uint8_t> imageBytes_;
    std::vector<std::uint8_t> expectedPayload_;
    Clock::duration hookTime_{};
    Clock::time_point loginAt_;
    Clock::time_point succeedAt_;
};

// The benchmark broadcasts and connects, so it runs only where every IPv4 address outside
// loopback lies in 198.18.0.0/15: a namespace link of its own, never the machine's network.
bool OnTestAddressesOnly() {
    ifaddrs* list = nullptr;
    // If the addresses cannot be listed, the answer is no and the benchmark does not run.
    if (::getifaddrs(&list) != 0) return false;
    bool onlyTest = true;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may carry no address at all, so the null check has to come before the family is
        // read. Addresses of other families, IPv6 among them, do not affect the answer.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const std::uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        const bool loopback = (address >> 24) == 127;
        const bool test = (address & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
        if (!loopback && !test) onlyTest = false;
    }
    ::freeifaddrs(list);
    return onlyTest;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (const int status = Parse(argc, argv, arguments); status >= 0) return status;
    // Checked before the bench and its sockets exist, so nothing has been sent when it refuses.
    if (!OnTestAddressesOnly()) {
        std::fprintf(stderr,
                     "refusing to run on the machine's own network: use bench/transfer/run.sh\n");
        return 2;
    }
    qunsetenv("ZUBREL32_PASSWORD");  // the simulated device expects the factory password
    // Qt chooses its platform plugin when the application object is built, so this has to come
    // before it. A platform already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    zubrel::bench::EventStopwatch application(argc, argv);
    Bench bench(arguments);
    if (!bench.Ready()) {
        std::fprintf(stderr, "could not load the image or set the address\n");
        return 1;
    }

    Bench::Figures atOnce;
    Bench::Figures delayed;
    // Either failure ends the program with status 1, and the reason has already been printed by
    // the run that failed.
    if (!bench.CompareTransfers("0", atOnce) || !bench.CompareTransfers("1", delayed)) return 1;
    application.Start();
    const double perBlock = bench.WindowWorkPerBlockMicroseconds();
    application.Stop();
    // Copied out before the stopwatch is started again, so the second recording cannot change
    // these entries.
    const auto perBlockEvents = application.Entries();
    application.Start();
    Bench::Figures oneMore;
    // Run only for the events it causes; its figures are not printed. The window sees two
    // transfers here, the button run and the timed run, since the other two kinds do not use it.
    // That is why the table below divides by 2 * kBlocks.
    if (!bench.CompareTransfers("1", oneMore, 1)) return 1;
    application.Stop();
    const auto transferEvents = application.Entries();
    const double discovery = bench.DiscoveryWithNoDeviceMs(3);

    std::printf(
        "Transfer of a 131072-byte image (%d blocks) over a namespace veth link,\n"
        "\"Waiting for Login...\" to \"Succeed !!\" (session open to close), median of %d "
        "runs, in ms\n\n",
        kBlocks, arguments.runs);
    std::printf("%-12s %10s %10s %10s %10s %8s %14s\n", "answers", "window", "timed", "no window",
                "raw", "ratio", "extra us/block");
    // The ratio and the extra time both compare the button run with the raw client. With 102.4 ms
    // against 51.2 ms the ratio is 2.000 and the extra time is 51.2 * 1000 / 512 = 100 us per
    // block.
    const auto row = [](const char* name, const Bench::Figures& f) {
        std::printf("%-12s %10.1f %10.1f %10.1f %10.1f %8.3f %14.1f\n", name, f.windowMs, f.timedMs,
                    f.noWindowMs, f.rawMs, f.windowMs / f.rawMs,
                    (f.windowMs - f.rawMs) * 1000.0 / kBlocks);
    };
    row("at once", atOnce);
    row("after 1 ms", delayed);
    // Only the delayed runs are held to the target. A raw median of 600 ms would allow the window
    // 630 ms.
    std::printf(
        "\n  window:    the Program button of the real main window (offscreen)\n"
        "  timed:     the same sequence with stopwatches on the window and the socket\n"
        "  no window: the same sequence with a window that does nothing\n"
        "  raw:       a plain blocking client sending the same bytes\n"
        "  ratio:     window / raw; target with 1 ms answers <= 1.05: %s\n\n",
        delayed.windowMs <= 1.05 * delayed.rawMs ? "met" : "MISSED");
    std::printf("Per block, from the timed runs (us):\n");
    std::printf("%-12s %11s %11s %11s %11s %9s %13s %11s\n", "answers", "window ops", "status text",
                "bar", "pump", "send", "receive wait", "paint hook");
    // std::pair's deduction turns both names into const char*, so the two elements have one type
    // despite their different lengths and can share an initializer list.
    for (const auto& [name, f] : {std::pair{"at once", atOnce}, std::pair{"after 1 ms", delayed}}) {
        std::printf("%-12s %11.1f %11.1f %11.1f %11.1f %9.1f %13.1f %11.1f\n", name, f.windowOpsUs,
                    f.fieldTextUs, f.progressUs, f.pumpUs, f.sendUs, f.receiveUs, f.hookUs);
    }
    std::printf("\nWindow work per block, alone (bar, status text, pump): %.1f us\n", perBlock);
    // A discovery that ended in another status arrives as -1. The lower bound keeps that value,
    // which is below 1050, from counting as met.
    std::printf(
        "Discovery with no device, probes through %s,\nclick to \"No device detected!!\": "
        "%.1f ms (target <= 1050: %s)\n",
        bench.ProbeInterfaces().c_str(), discovery,
        discovery >= 0 && discovery <= 1050 ? "met" : "MISSED");
    const auto events = [](const char* title, const auto& entries, int blocks) {
        std::printf("\n%s\n%-40s %10s %14s\n", title, "event receiver", "per block",
                    "us per block");
        for (const auto& [key, entry] : entries) {
            const double us = std::chrono::duration<double, std::micro>(entry.time).count();
            // The press and release of the Program button hold the whole run.
            if (key.startsWith("other(2)") || key.startsWith("other(3)")) continue;
            // A receiver is left out only when it is both cheap and rare. Over 1024 blocks, 300
            // events taking 300 us in all cost about 0.3 us per block, yet stay in the table
            // because 300 is not below 1024 / 4 = 256.
            if (us / blocks < 0.5 && entry.count < blocks / 4) continue;
            std::printf("%-40s %10.2f %14.1f\n", key.toUtf8().constData(),
                        static_cast<double>(entry.count) / blocks, us / blocks);
        }
    };
    events("Events in the window work alone (5 x 512 blocks):", perBlockEvents, 5 * kBlocks);
    events("Events in one more 1 ms transfer through the window (button and timed runs):",
           transferEvents, 2 * kBlocks);
    return 0;
}
