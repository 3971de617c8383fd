// The application started as main starts it: a CZubrel32App whose InitInstance runs the modal
// main window over the real sockets. A loopback device takes the login and then keeps silent
// until the window has repainted a few times. Nothing but the application's own wait hook lets
// the window repaint while the session socket waits, so without it the device gives up on the
// repaints and the test fails.
//
// Everything stays on loopback: the probe goes to 127.255.255.255 and the session to 127.0.0.1,
// which the test sets through the IP Address dialog before it ever presses Program. Each
// stand-in waits a few seconds at most and then reports what it was waiting for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AddressEntry.h"
#include "CZubrel32App.h"
#include "ScriptedChooser.h"
#include "devicelink/StatusTexts.h"
#include "support/OwnedFd.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using zubrel::testing::OwnedFd;

// How long a stand-in waits for the tool, or for the window, before it gives up.
constexpr auto kStandInPatience = 5s;
// Repaints the device waits to see while it keeps the tool waiting for the login reply.
constexpr int kRepaintsWanted = 3;
constexpr char kPassword[] = "wiringcheck";

// What the stand-ins gave up waiting for; they run on their own threads, so the test reads it
// once they have ended.
class GiveUps {
public:
    void Add(const std::string& what) {
        const std::lock_guard<std::mutex> lock(mutex_);
        text_ += "stand-in gave up waiting for " + what + "\n";
    }
    std::string Text() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback stand-in: one socket, one thread, and waits that end after kStandInPatience or
// as soon as the test is over.
class StandIn {
public:
    StandIn(int type, std::uint32_t address, GiveUps& giveUps)
        : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)), giveUps_(giveUps) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_.get(), 1) == 0)) {
            port_ = LocalPort(fd_.get());
        }
    }
    virtual ~StandIn() { Stop(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // 0 when the socket could not be set up.
    std::uint16_t Port() const { return port_; }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

protected:
    void Start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }
    // Ends the waits at once; a stand-in calls it before its own members go.
    void Stop() {
        stopping_ = true;
        Join();
    }

    // True once `ready` holds; false (reported as waiting for `what`) when the patience ran
    // out, and false without a report when the test is over.
    bool WaitUntil(const std::function<bool()>& ready, const std::string& what) {
        const Clock::time_point giveUpAt = Clock::now() + kStandInPatience;
        while (!stopping_) {
            if (ready()) return true;
            if (Clock::now() >= giveUpAt) {
                giveUps_.Add(what);
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    bool WaitReadable(int fd, const std::string& what) {
        return WaitUntil(
            [fd] {
                pollfd entry{fd, POLLIN, 0};
                return ::poll(&entry, 1, 0) > 0;
            },
            what);
    }
    bool ReadExactly(int fd, std::uint8_t* out, std::size_t size, const std::string& what) {
        for (std::size_t got = 0; got < size;) {
            if (!WaitReadable(fd, what)) return false;
            const ssize_t n = ::recv(fd, out + got, size - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                giveUps_.Add(what + " (the tool closed the connection)");
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool ReadLine(int fd, std::string& line, const std::string& what) {
        line.clear();
        while (line.size() < 130) {
            std::uint8_t c = 0;
            std::string waitingFor = what;
            waitingFor.append(" (got \"").append(line).append("\" so far)");
            if (!ReadExactly(fd, &c, 1, waitingFor)) return false;
            line += static_cast<char>(c);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return true;
        }
        giveUps_.Add(what + " to end with \"\\r\\n\"");
        return false;
    }

    OwnedFd fd_;
    GiveUps& giveUps_;

private:
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Answers the probe as one device does. Bound to any address, since only such a socket hears
// the loopback broadcast.
class ProbeResponder final : public StandIn {
public:
    explicit ProbeResponder(GiveUps& giveUps) : StandIn(SOCK_DGRAM, INADDR_ANY, giveUps) {
        Start([this] {
            if (!WaitReadable(fd_.get(), "the probe")) return;
            Bytes buffer(64);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &length) < 0) {
                return;
            }
            Bytes answer(20, 0x11);
            answer[2] = 0x30;
            answer[3] = 0x39;
            ::sendto(fd_.get(), answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&from), sizeof from);
        });
    }
};

// The device's session on 127.0.0.1: it reads the login, then keeps silent until the window
// has repainted kRepaintsWanted times (or its patience runs out), then takes the whole payload.
class SilentLoginDevice final : public StandIn {
public:
    // A device that never answers keeps silent after the login until the tool gives up on it.
    explicit SilentLoginDevice(GiveUps& giveUps, bool answers = true)
        : StandIn(SOCK_STREAM, INADDR_LOOPBACK, giveUps), answers_(answers) {
        Start([this] { Serve(); });
    }
    ~SilentLoginDevice() override { Stop(); }

    // True while the tool waits for the login reply: every line of the login has arrived and
    // the reply has not been sent.
    bool Silent() const { return silent_; }
    void CountRepaint() { ++repaints_; }
    int Repaints() const { return repaints_; }

    // Valid after Join().
    const std::string& Login() const { return login_; }
    const Bytes& Payload() const { return payload_; }

private:
    void Serve() {
        if (!WaitReadable(fd_.get(), "the tool's connection")) return;
        const OwnedFd connection(::accept(fd_.get(), nullptr, nullptr));
        const int fd = connection.get();
        if (fd < 0) return;
        std::string line;
        for (const char* what : {"the request line", "the empty line after the request",
                                 "the password line", "the command line"}) {
            if (!ReadLine(fd, line, what)) return;
            login_ += line;
        }
        silent_ = true;
        if (!answers_) {
            WaitUntil([fd] { return PeerClosed(fd); }, "the tool to give up on the silent device");
            silent_ = false;
            return;
        }
        WaitUntil([this] { return repaints_ >= kRepaintsWanted; },
                  "the window to repaint while the tool waits for the login reply");
        silent_ = false;
        Send(fd, "OK");

        if (!ReadLine(fd, line, "the length line")) return;
        login_ += line;
        const long blocks = std::strtol(line.c_str(), nullptr, 10) / 256;
        for (long k = 0; k < blocks; ++k) {
            Bytes block(256);
            if (!ReadExactly(fd, block.data(), block.size(), "block " + std::to_string(k))) {
                return;
            }
            payload_.insert(payload_.end(), block.begin(), block.end());
            Send(fd, std::string{'\x20', '\x00'});
        }
        Send(fd, "END");
        WaitUntil([fd] { return PeerClosed(fd); },
                  "the tool to close the connection after the closing reply");
    }
    static bool PeerClosed(int fd) {
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    static void Send(int fd, const std::string& bytes) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    const bool answers_;
    std::atomic<bool> silent_{false};
    std::atomic<int> repaints_{0};
    std::string login_;
    Bytes payload_;
};

QDialog* ShownMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->objectName() == QLatin1String("IDD_ZUBREL32_DIALOG")) {
            return qobject_cast<QDialog*>(widget);
        }
    }
    return nullptr;
}

QString FieldText(QWidget* window, const char* name) {
    return window->findChild<QLineEdit*>(QLatin1String(name))->text();
}

void Click(QWidget* window, const char* name) {
    QTest::mouseClick(window->findChild<QPushButton*>(QLatin1String(name)), Qt::LeftButton);
}

}  // namespace

class ApplicationWiringTest : public QObject {
    Q_OBJECT

public:
    // Counts the status field's repaints that happen while the device keeps the tool waiting.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && device_ != nullptr && device_->Silent()) {
            device_->CountRepaint();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    SilentLoginDevice* device_ = nullptr;
    QString programEndedWith_;

    // What the operator does before Program: set the address and load the image.
    static void PrepareTheWindow(QDialog* window, const std::string& imagePath,
                                 zubrel::testing::ScriptedChooser& chooser) {
        QVERIFY(QTest::qWaitForWindowActive(window));
        zubrel::testing::EnterTargetAddress(*window, QStringLiteral("127.0.0.1"));
        // Program must never go to the default address: stop here unless the loopback is set.
        QCOMPARE(FieldText(window, "IDC_ADDRESS_LINE"),
                 QStringLiteral("Now IP address = 127.0.0.1"));
        chooser.Answer({imagePath});
        Click(window, "IDC_LOAD_BIN");
        QCOMPARE(FieldText(window, "IDC_VERSION_LINE"),
                 QStringLiteral("SNMP Version : 2008-02-20"));
    }

    // Prepares the window, then presses Program while watching the status field's repaints.
    void ProgramThroughTheWindow(QDialog* window, const std::string& imagePath,
                                 zubrel::testing::ScriptedChooser& chooser) {
        PrepareTheWindow(window, imagePath, chooser);
        if (QTest::currentTestFailed()) return;

        // Asks the status field to repaint while the device is silent; only a wait that lets
        // timers and paint requests through gets it repainted.
        QWidget* status = window->findChild<QLineEdit*>(QStringLiteral("IDC_STATUS"));
        status->installEventFilter(this);
        QTimer repaintAsker;
        repaintAsker.setInterval(10);
        connect(&repaintAsker, &QTimer::timeout, status, [this, status] {
            if (device_->Silent()) status->update();
        });
        repaintAsker.start();

        Click(window, "IDOK");
        programEndedWith_ = FieldText(window, "IDC_STATUS");
        status->removeEventFilter(this);
    }

    static zubrel::DeviceLinkSettings LoopbackSettings(std::uint16_t discoveryPort,
                                                       std::uint16_t sessionPort) {
        zubrel::DeviceLinkSettings settings;
        settings.broadcastAddress = "127.255.255.255";
        settings.discoveryPort = discoveryPort;
        settings.sessionPort = sessionPort;
        settings.discoverySilence = 200ms;
        settings.loginPause = 0ms;
        return settings;
    }

private slots:
    void initTestCase() { qputenv("ZUBREL32_PASSWORD", kPassword); }

    // The operator clicks Quit while the device has gone silent: the click waits its turn, the
    // silence limit ends the run, and then the window closes and the run ends as usual.
    void aQuitQueuedDuringAStallClosesTheWindowOnceTheLimitEndsTheRun() {
        GiveUps giveUps;
        ProbeResponder responder(giveUps);
        SilentLoginDevice device(giveUps, false);
        QVERIFY(responder.Port() != 0 && device.Port() != 0);
        zubrel::DeviceLinkSettings settings = LoopbackSettings(responder.Port(), device.Port());
        settings.sessionSilenceLimit = 1s;
        zubrel::testing::ScriptedChooser chooser;
        zubrel::testing::TempDir folder;
        const std::string imagePath =
            folder.Write("stall.BIN", zubrel::testing::MakeImage(16 + 4 * 256));

        CZubrel32App application(settings, chooser);
        bool quitClickedDuringTheStall = false;
        QString statusWhenClosed;
        Clock::time_point quitAt{};
        Clock::time_point closedAt{};
        QTimer::singleShot(0, [&] {
            QDialog* window = ShownMainWindow();
            if (window == nullptr) {
                QApplication::closeAllWindows();
                return;
            }
            connect(window, &QDialog::finished, [&, window] {
                closedAt = Clock::now();
                statusWhenClosed = FieldText(window, "IDC_STATUS");
            });
            auto* quit = window->findChild<QPushButton*>(QStringLiteral("IDCANCEL"));
            connect(quit, &QPushButton::clicked,
                    [&] { quitClickedDuringTheStall = device.Silent(); });
            // Clicked once the device has fallen silent, queued behind the running command.
            auto* asker = new QTimer(window);
            asker->setInterval(20);
            connect(asker, &QTimer::timeout, [&, asker, quit] {
                if (!device.Silent()) return;
                asker->stop();
                quitAt = Clock::now();
                QMetaObject::invokeMethod(quit, &QPushButton::click, Qt::QueuedConnection);
            });
            asker->start();
            PrepareTheWindow(window, imagePath, chooser);
            if (QTest::currentTestFailed()) {
                window->reject();
                return;
            }
            Click(window, "IDOK");
        });
        const int result = application.InitInstance();
        responder.Join();
        device.Join();

        QCOMPARE(result, 0);
        QVERIFY2(giveUps.Text().empty(), giveUps.Text().c_str());
        QVERIFY(quitClickedDuringTheStall);
        QCOMPARE(statusWhenClosed, QString::fromUtf8(zubrel::status::kLoginError));
        QVERIFY(closedAt - quitAt >= 500ms);  // the window stayed up until the limit ended the run
    }

    void theWindowRepaintsWhileTheSessionWaitsForTheDevice() {
        GiveUps giveUps;
        ProbeResponder responder(giveUps);
        SilentLoginDevice device(giveUps);
        QVERIFY(responder.Port() != 0 && device.Port() != 0);
        device_ = &device;

        zubrel::DeviceLinkSettings settings = LoopbackSettings(responder.Port(), device.Port());
        settings.sessionSilenceLimit = 10s;  // beyond the device's patience
        zubrel::testing::ScriptedChooser chooser;
        zubrel::testing::TempDir folder;
        const Bytes image = zubrel::testing::MakeImage(16 + 4 * 256);
        const std::string imagePath = folder.Write("wiring.BIN", image);

        CZubrel32App application(settings, chooser);
        bool windowShown = false;
        QTimer::singleShot(0, [&] {
            QDialog* window = ShownMainWindow();
            windowShown = window != nullptr;
            if (!windowShown) {
                QApplication::closeAllWindows();  // so that InitInstance returns
                return;
            }
            ProgramThroughTheWindow(window, imagePath, chooser);
            Click(window, "IDCANCEL");
        });
        const int result = application.InitInstance();
        device_ = nullptr;
        responder.Join();
        device.Join();

        QVERIFY(windowShown);
        QCOMPARE(result, 0);
        QVERIFY2(giveUps.Text().empty(), giveUps.Text().c_str());
        QVERIFY2(device.Repaints() >= kRepaintsWanted,
                 qPrintable(
                     QStringLiteral("repaints while the tool waited: %1").arg(device.Repaints())));
        QCOMPARE(programEndedWith_, QString::fromUtf8(zubrel::status::kSucceed));
        QCOMPARE(device.Login(),
                 std::string("GET /Program.htm\r\n\r\n") + kPassword + "\r\nFlash\r\n1024\r\n");
        QVERIFY(device.Payload() == zubrel::testing::ExpectedPayload(image));
    }
};

QTEST_MAIN(ApplicationWiringTest)
#include "ApplicationWiringTest.moc"
