// A program run to its end the way a script runs it: standard input empty (never a terminal),
// standard output and standard error kept apart, the exit status on its own. Each line of
// standard output is stamped as it arrives, and the run's thread count and peak memory are
// recorded, for the command-line tests and the fleet benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zubrel::e2e {

struct CapturedRun {
    using Clock = std::chrono::steady_clock;
    struct Line {
        Clock::time_point arrived;
        std::string text;  // without its newline
    };

    // The exit status; -1 when the program could not start, died of a signal or overran.
    int status = -1;
    std::string out;
    std::string err;
    std::vector<Line> lines;  // `out`, line by line
    Clock::time_point started;
    Clock::time_point ended;   // when it was reaped
    long peakResidentKiB = 0;  // the kernel's accounting of the finished process
    int mostThreads = 0;       // the most threads seen while it ran, sampled every few ms

    double Seconds() const { return std::chrono::duration<double>(ended - started).count(); }

    // Looks at the run so far after each read, with the program's pid, while it runs: e.g. to
    // send it a signal once it printed something.
    using Watch = std::function<void(const CapturedRun& soFar, pid_t pid)>;

    // Runs argv (looked up in PATH); past `limit` it is killed and its status is -1. Standard
    // input is `input` (a terminal's device, say), opened for reading.
    static CapturedRun Of(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(60),
                          const Watch& watch = {}, const std::string& input = "/dev/null");
};

}  // namespace zubrel::e2e
