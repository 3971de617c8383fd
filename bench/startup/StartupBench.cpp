// Start-up benchmark: how long from process start until the main window is on the screen, and
// the peak resident memory of such a run. Each run is a fresh process (this program started
// again with --child) that builds the real application, shows the main window, and closes it
// as soon as the window's first paint has been flushed.
//   zubrel32-startup-bench [--runs N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CZubrel32App.h"

namespace {

constexpr double kShownTargetMs = 300.0;
constexpr double kPeakRssTargetMiB = 60.0;

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Reports the first paint of the main window, once it has been handed to the screen, and then
// ends the window as Quit would.
class FirstPaintReporter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!reported_ && event->type() == QEvent::Paint &&
            watched->objectName() == QLatin1String("IDD_ZUBREL32_DIALOG")) {
            reported_ = true;
            auto* window = static_cast<QWidget*>(watched);
            QTimer::singleShot(0, window, [window] {
                std::printf("shown %lld\n", static_cast<long long>(MonotonicNs()));
                std::fflush(stdout);
                window->close();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool reported_ = false;
};

int RunChild(char* program) {
    int argc = 1;
    char* argv[] = {program, nullptr};
    QApplication application(argc, argv);
    FirstPaintReporter reporter;
    application.installEventFilter(&reporter);
    CZubrel32App zubrel32;
    zubrel32.InitInstance();
    return 0;
}

struct RunFigures {
    double shownMs = 0;
    double peakRssMiB = 0;
};

bool RunOnce(const char* self, RunFigures& figures) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    const std::int64_t start = MonotonicNs();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execl(self, self, "--child", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    long long shownNs = 0;
    const std::size_t at = output.find("shown ");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    shownNs = std::strtoll(output.c_str() + at + 6, nullptr, 10);
    figures.shownMs = static_cast<double>(shownNs - start) / 1e6;
    figures.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv[0]);
    int runs = 10;
    if (argc > 2 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));

    // Without a display the window is drawn off screen, which still paints every widget.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
        std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");

    std::vector<double> shown;
    double peakRss = 0;
    for (int i = 0; i < runs; ++i) {
        RunFigures figures;
        if (!RunOnce("/proc/self/exe", figures)) {
            std::fprintf(stderr, "run %d failed\n", i + 1);
            return 1;
        }
        shown.push_back(figures.shownMs);
        peakRss = std::max(peakRss, figures.peakRssMiB);
    }
    std::sort(shown.begin(), shown.end());
    const double median = shown[shown.size() / 2];
    std::printf("platform: %s, %d runs\n", platform != nullptr ? platform : "xcb", runs);
    std::printf(
        "main window shown after: median %.1f ms, min %.1f ms, max %.1f ms (target %.0f ms)\n",
        median, shown.front(), shown.back(), kShownTargetMs);
    std::printf("peak RSS: %.1f MiB (target under %.0f MiB)\n", peakRss, kPeakRssTargetMiB);
    const bool met = shown.back() <= kShownTargetMs && peakRss < kPeakRssTargetMiB;
    std::printf("%s\n", met ? "targets met" : "TARGETS MISSED");
    return met ? 0 : 2;
}
