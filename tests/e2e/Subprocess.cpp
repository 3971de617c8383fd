// posix_spawn rather than fork: the test process holds a Qt application and several threads.
#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

// Spawns programs from an argument vector and reaps them, either at once or later. Run blocks
// until its child ends and can hand back what it printed by way of a temporary file; Step chains
// such runs, its error string turning the rest into no-ops after a failure. Start leaves a child
// running under pid_, which Stop signals, reaps and resets to -1.
extern char** environ;

namespace zubrel::e2e {

namespace {

// The pointers borrow from argv's strings, so argv must stay alive and unchanged until the spawn
// returns.
std::vector<char*> ArgumentPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// An exit code of 3 gives 3; a child ended by a signal gives -1.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int Subprocess::Run(const std::vector<std::string>& argv, std::string* output) {
    char captured[] = "/tmp/zubrel32-command-XXXXXX";
    int outputFd = -1;
    if (output != nullptr) {
        // A file, unlike a pipe, cannot fill up and block the child while the parent only waits.
        outputFd = ::mkstemp(captured);
        if (outputFd < 0) return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> pointers = ArgumentPointers(argv);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outputFd >= 0) {
        // The child wrote through a duplicate of this descriptor and so moved the shared offset to
        // the end; without the rewind the read would find nothing.
        output->clear();
        ::lseek(outputFd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(outputFd, buffer, sizeof buffer)) > 0) output->append(buffer, n);
        ::close(outputFd);
        ::unlink(captured);
    }
    return spawned == 0 ? ExitStatus(status) : -1;
}

bool Subprocess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
    // Reaps an earlier child before its pid is overwritten.
    Stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order added, so stdout is already the log here.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> pointers = ArgumentPointers(argv);
    const int spawned =
        ::posix_spawnp(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
}

void Subprocess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // Zero means still running; an error other than EINTR means there is nothing left to wait
        // for.
        if (done == pid_ || (done < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A reaped pid can be reused by the system, so it must not be signalled again.
    pid_ = -1;
}

bool Subprocess::Step(const std::vector<std::string>& argv, std::string& error) {
    if (!error.empty()) return false;
    std::string output;
    if (Run(argv, &output) == 0) return true;
    error = "failed:";
    for (const std::string& word : argv) error += " " + word;
    // For {"ip", "link"} printing "bad\n", error ends as "failed: ip link: bad".
    error += ": " + output;
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return false;
}

}  // namespace zubrel::e2e
