// Two pipes read with poll(2), so neither stream can fill up and stall the program; the thread
// count is read from /proc between reads, and the peak memory from wait4(2) at the end.
#include "CapturedRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <thread>

// Spawns the program with the caller's environment, then does all the watching from the calling
// thread. One loop samples threads, enforces the limit, reads both pipes, stamps lines and calls
// the watch until both pipes are closed. That can happen before the program exits, so a second
// loop waits for the exit under the same limit. The child is reaped only there, which keeps its
// pid valid for every earlier use.
extern char** environ;

namespace zubrel::e2e {

namespace {

// The "Threads:" line of /proc/<pid>/status; 0 once the process is gone.
int ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "Threads:") {
            int threads = 0;
            status >> threads;
            return threads;
        }
    }
    return 0;
}

// Moves the complete lines at the end of `out` (from `from` on) into `lines`, stamped now.
void StampLines(const std::string& out, std::size_t& from, std::vector<CapturedRun::Line>& lines) {
    // With "ab\ncd" and `from` 0, "ab" is stored and `from` becomes 3; "cd" waits for a later call
    // to bring its newline.
    for (std::size_t end = out.find('\n', from); end != std::string::npos;
         end = out.find('\n', from)) {
        lines.push_back({CapturedRun::Clock::now(), out.substr(from, end - from)});
        from = end + 1;
    }
}

}  // namespace

CapturedRun CapturedRun::Of(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            const Watch& watch, const std::string& input) {
    CapturedRun run;
    std::array<int, 2> outPipe{-1, -1};
    std::array<int, 2> errPipe{-1, -1};
    // Close-on-exec keeps the pipe ends out of other programs, where a stray write end would delay
    // end of file. The copies made by dup2 below do not inherit the flag.
    if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return run;
    if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_NOCTTY keeps a terminal given as input from becoming the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The pointers refer to the strings in `argv`, which outlive the spawn. `argv` must not be
    // empty, as its first element names the program.
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    run.started = Clock::now();
    const int spawned =
        ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    // The parent's write ends must be closed next, or its own copies would keep the reads from
    // ever reaching end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        run.ended = Clock::now();
        return run;
    }

    const Clock::time_point deadline = run.started + limit;
    bool killed = false;
    const auto killOnceOverdue = [&] {
        if (!killed && Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Besides preventing a second kill, this flag stops the watch and keeps the status at
            // -1.
            killed = true;
        }
    };
    std::array<pollfd, 2> streams{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> into{&run.out, &run.err};
    std::size_t stamped = 0;
    int open = 2;
    while (open > 0) {
        run.mostThreads = std::max(run.mostThreads, ThreadsOf(pid));
        killOnceOverdue();
        // The 5 ms timeout brings the loop round even when the program prints nothing, so sampling
        // and the limit go on.
        if (::poll(streams.data(), streams.size(), 5) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // Any event leads to a read, including a hang-up, which poll reports unasked.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t n = ::read(streams[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                into[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(streams[i].fd);
                // poll skips entries with a negative descriptor.
                streams[i].fd = -1;
                --open;
            }
        }
        StampLines(run.out, stamped, run.lines);
        // Not yet reaped, the pid cannot name another process.
        if (watch && !killed) watch(run, pid);
    }
    // Only a failed poll leaves anything to close here.
    for (pollfd& stream : streams) {
        if (stream.fd >= 0) ::close(stream.fd);
    }

    int status = 0;
    rusage usage{};
    for (;;) {
        // A blocking wait could not enforce the limit on a program that closed its outputs and
        // kept running.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        killOnceOverdue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.ended = Clock::now();
    run.peakResidentKiB = usage.ru_maxrss;
    if (!killed && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace zubrel::e2e
