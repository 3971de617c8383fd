// The after-unit command on POSIX: posix_spawn into a process group of its own, its standard
// input a pipe with the record line, its standard error kept, its standard output discarded.
#include "station/AfterUnit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

// Runs one external program for a finished unit and reports how it ended. RunAfterUnit first has
// WhyNotRunnable check the command, then starts it with a merged environment, hands it the input
// through one Pipe and collects its standard error through another. Closing the parent's pipe ends
// in the right order is what lets each side see the end of the stream. One loop then polls for
// exit, time limit, abort and error text until the child is reaped.
extern char** environ;

namespace zubrel::station {

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe, so the early returns in RunAfterUnit leak no descriptor; copying is
// barred because two owners would close the same numbers.
class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps the original ends out of the child, which gets only the copies made
        // by dup2. A child holding the write end of its own standard input would never read its
        // end.
        if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool Ok() const { return ends_[0] >= 0; }
    int Read() const { return ends_[0]; }
    int Write() const { return ends_[1]; }
    void CloseRead() { Close(ends_[0]); }
    void CloseWrite() { Close(ends_[1]); }

private:
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        // Marking the end closed makes a second close harmless: the destructor runs after explicit
        // closes, when the number may already belong to another file.
        fd = -1;
    }
    int ends_[2];
};

// Writes what fits of `input` to a pipe whose reader may already be gone, without the SIGPIPE
// that would end the station.
void WriteQuietly(int fd, const std::string& input) {
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Any other error, such as EPIPE from a child that exited or closed its input, drops
            // the rest silently; the run is still judged by how the child ends.
            break;
        }
    }
    const timespec none{0, 0};
    // A SIGPIPE raised by the write is still pending while blocked, so it is taken here; restoring
    // the mask first would deliver it.
    while (::sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Builds the child's environment as "name=value" texts, where an added variable replaces an
// inherited one: with A=1 inherited and A=2 added, only A=2 is passed on.
std::vector<std::string> EnvironmentWith(const Environment& added) {
    std::set<std::string> names;
    for (const auto& [name, value] : added) names.insert(name);
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (names.count(text.substr(0, text.find('='))) == 0) entries.push_back(text);
    }
    for (const auto& [name, value] : added) {
        std::string entry = name;
        entry += '=';
        entry += value;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The pointers lead into `texts`, which must outlive them and stay unchanged; the closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// An empty result means the command can be started.
std::string WhyNotRunnable(const AfterUnitCommand& command) {
    if (command.argv.empty()) return "no command";
    const std::string& program = command.argv.front();
    if (program.empty() || program.front() != '/') {
        return program + " is not an absolute path (the command runs without a shell)";
    }
    struct stat facts {};
    if (::stat(program.c_str(), &facts) != 0) return program + ": " + std::strerror(errno);
    if (!S_ISREG(facts.st_mode)) return program + " is not a regular file";
    if (::access(program.c_str(), X_OK) != 0) return program + " is not executable";
    return {};
}

// A non-empty `why` in the result means the command never started; otherwise `how`, `status` and
// `errorTail` describe its end.
CheckEnd RunAfterUnit(const AfterUnitCommand& command, const Environment& environment,
                      const std::string& input, const std::string& folder,
                      const std::function<bool()>& aborted) {
    CheckEnd end;
    end.why = WhyNotRunnable(command);
    if (!end.why.empty()) return end;
    Pipe in;
    Pipe err;
    if (!in.Ok() || !err.Ok()) {
        end.why = std::string("no pipe: ") + std::strerror(errno);
        return end;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, in.Read(), 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, err.Write(), 2);
    if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // A group of its own, so that its limit ends every process it started; the station's
    // blocked signals and its handlers are not its.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> arguments = command.argv;
    std::vector<std::string> variables = EnvironmentWith(environment);
    std::vector<char*> argv = Pointers(arguments);
    std::vector<char*> envp = Pointers(variables);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(),
                                      envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number, so that value is reported here and not errno.
    if (spawned != 0) {
        end.why = command.argv.front() + ": " + std::strerror(spawned);
        return end;
    }
    in.CloseRead();
    // While the station held this write end, reading the error pipe would never reach its end.
    err.CloseWrite();
    WriteQuietly(in.Write(), input);
    // Closing gives the child end of file, so a program that reads its input to the end can go on.
    in.CloseWrite();

    const Clock::time_point limit = Clock::now() + command.timeout;
    std::optional<Clock::time_point> killAt;
    bool timedOut = false;
    bool errorOpen = true;
    std::string error;
    int status = 0;
    for (;;) {
        // The child's exit ends the loop, not the end of its error stream, which a process it left
        // behind may hold open.
        if (::waitpid(child, &status, WNOHANG) == child) break;
        // An abort takes the same path as the limit and is also reported as TimedOut. Once
        // `killAt` is set, neither is looked at again, so SIGTERM goes out once.
        if (!killAt && (Clock::now() >= limit || (aborted && aborted()))) {
            timedOut = true;
            ::kill(-child, SIGTERM);
            killAt = Clock::now() + kCheckKillAfter;
        } else if (killAt && Clock::now() >= *killAt) {
            ::kill(-child, SIGKILL);
            // A time never reached, so SIGKILL is sent only once while the loop waits to reap the
            // child.
            killAt = Clock::time_point::max();
        }
        if (!errorOpen) {
            ::usleep(20000);
            continue;
        }
        pollfd entry{err.Read(), POLLIN, 0};
        // The wait is at most 50 ms, so exit, limit and abort are looked at again even when the
        // child writes nothing.
        if (::poll(&entry, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(err.Read(), buffer, sizeof buffer);
        if (n <= 0) {
            // A closed stream would make poll return at once every time; from here on the loop
            // sleeps 20 ms a turn instead.
            if (n == 0 || errno != EINTR) errorOpen = false;
            continue;
        }
        error.append(buffer, static_cast<std::size_t>(n));
        // Trimming only past twice the kept size spares moving the text on every read; the final
        // cut comes after the loop.
        if (error.size() > 2 * kCheckErrorKept) error.erase(0, error.size() - kCheckErrorKept);
    }
    // What it wrote last, where it did not close its standard error to a process it left behind.
    for (bool more = errorOpen; more;) {
        pollfd entry{err.Read(), POLLIN, 0};
        char buffer[4096];
        // A zero timeout takes only what is already in the pipe, so a left-behind process that
        // stays silent cannot hold up the result.
        const ssize_t n = ::poll(&entry, 1, 0) > 0 ? ::read(err.Read(), buffer, sizeof buffer) : 0;
        more = n > 0;
        if (more) error.append(buffer, static_cast<std::size_t>(n));
    }
    if (error.size() > kCheckErrorKept) error.erase(0, error.size() - kCheckErrorKept);
    end.errorTail = error;
    end.why.clear();
    // This comes first because a child stopped by SIGTERM may still exit with 0, which must not
    // pass for a normal end.
    if (timedOut) {
        end.how = CheckEnd::How::TimedOut;
    } else if (WIFSIGNALED(status)) {
        end.how = CheckEnd::How::Signalled;
        end.status = WTERMSIG(status);
    } else {
        end.how = CheckEnd::How::Exited;
        end.status = WEXITSTATUS(status);
    }
    return end;
}

}  // namespace zubrel::station
