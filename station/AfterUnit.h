// The line's own step after each unit (a label printed, a test, an upload): a program run
// without a shell, with the unit's facts in its environment and its record line on standard
// input. Its outcome is the unit's second stage, kept apart from the session's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zubrel::station {

struct AfterUnitCommand {
    std::vector<std::string> argv;  // argv[0]: an absolute path
    std::chrono::milliseconds timeout{60000};
    bool Given() const { return !argv.empty(); }
};

// "/usr/bin/lp -d label" as its words: blanks separate them, double or single quotes and a
// backslash keep blanks in a word; nothing is expanded. None, with the reason, for an unclosed
// quote or an empty command.
std::optional<std::vector<std::string>> SplitCommandWords(const std::string& text,
                                                          std::string& why);

// Why the command cannot be started (not an absolute path, missing, not executable), or empty.
std::string WhyNotRunnable(const AfterUnitCommand& command);

struct CheckEnd {
    enum class How { Exited, Signalled, TimedOut, NotStarted };
    How how = How::NotStarted;
    int status = 0;          // the exit status, or the signal that ended it
    std::string errorTail;   // the last 2 KiB of its standard error
    std::string why;         // NotStarted: the reason
    bool Passed() const { return how == How::Exited && status == 0; }
};

constexpr std::size_t kCheckErrorKept = 2048;
// A command past its limit is sent SIGTERM, its whole process group, then SIGKILL this long
// after.
constexpr std::chrono::seconds kCheckKillAfter{5};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `command` in `folder` with `environment` added to this process's, `input` on its
// standard input, in a process group of its own, until it ends, its limit passes, or `aborted`
// says so (then it is ended as at the limit).
CheckEnd RunAfterUnit(const AfterUnitCommand& command, const Environment& environment,
                      const std::string& input, const std::string& folder,
                      const std::function<bool()>& aborted);

// "line check failed (exit 3): no label printer" and the like, for the tile and the record.
std::string CheckFailureText(const CheckEnd& end, std::chrono::milliseconds timeout);

}  // namespace zubrel::station
