// Child processes of the end-to-end tests and the benchmark: `ip` commands that run to their
// end, and simulators that run until stopped. Started with posix_spawn, ended by their own pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zubrel::e2e {

class Subprocess {
public:
    // Runs argv to its end; returns its exit status (-1 when it could not start or was killed).
    // stdout and stderr go to `output` when given, else to /dev/null.
    static int Run(const std::vector<std::string>& argv, std::string* output = nullptr);
    // A step of a setup: runs argv unless `error` already holds an earlier step's failure;
    // false, with the command and its output in `error`, when it fails.
    static bool Step(const std::vector<std::string>& argv, std::string& error);

    Subprocess() = default;
    ~Subprocess() { Stop(); }
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // Starts argv with stderr (and stdout) appended to logPath. False when it cannot start.
    bool Start(const std::vector<std::string>& argv, const std::string& logPath);
    // SIGTERM, then SIGKILL after `grace`; waits for the child either way.
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace zubrel::e2e
