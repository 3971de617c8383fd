// A program run on a pseudo-terminal of a given size, its output read into a TerminalScreen, keys
// typed into it. For the tests of what a terminal shows.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/TerminalScreen.h"

namespace zubrel::testing {

class PseudoTerminal {
public:
    // Starts argv (argv[0] a path) on a terminal of columns x rows; Started() says whether it did.
    PseudoTerminal(const std::vector<std::string>& argv, int columns, int rows)
        : screen_(columns, rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        child_ = ::forkpty(&terminal_, nullptr, nullptr, &size);
        if (child_ == 0) {
            std::vector<char*> arguments;
            for (const std::string& argument : argv) {
                arguments.push_back(const_cast<char*>(argument.c_str()));
            }
            arguments.push_back(nullptr);
            ::execvp(arguments[0], arguments.data());
            ::_exit(127);
        }
    }
    ~PseudoTerminal() {
        if (child_ > 0 && !exited_) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        if (terminal_ >= 0) ::close(terminal_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Started() const { return child_ > 0; }
    pid_t Pid() const { return child_; }
    const TerminalScreen& Screen() const { return screen_; }

    // Reads the output into the screen until `done` holds, the program ends or time runs out.
    bool ShowsWithin(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ended_) return done();
            pollfd output{terminal_, POLLIN, 0};
            if (::poll(&output, 1, static_cast<int>(left.count())) <= 0) continue;
            char bytes[4096];
            const ssize_t got = ::read(terminal_, bytes, sizeof bytes);
            if (got <= 0) {
                ended_ = true;  // EIO: the program and its terminal are gone
                continue;
            }
            screen_.Feed(std::string(bytes, static_cast<std::size_t>(got)));
        }
        return true;
    }
    // The text is on the screen now, or comes within the time.
    bool Shows(const std::string& text) {
        return ShowsWithin([&] { return screen_.Text().find(text) != std::string::npos; });
    }

    bool Type(const std::string& keys) {
        return ::write(terminal_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    bool Resize(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        if (::ioctl(terminal_, TIOCSWINSZ, &size) != 0) return false;
        screen_.Resize(columns, rows);
        return true;
    }
    // Reads the rest of the output and waits for the program's end: its exit status, 128 plus
    // the signal that ended it, -1 when it did not end in time.
    int ExitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        ShowsWithin([] { return false; }, limit);
        if (!ended_) return -1;
        int status = 0;
        if (::waitpid(child_, &status, 0) != child_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t child_ = -1;
    int terminal_ = -1;
    bool ended_ = false;
    bool exited_ = false;
    TerminalScreen screen_;
};

// Times `part` stands in `text`.
inline int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace zubrel::testing
