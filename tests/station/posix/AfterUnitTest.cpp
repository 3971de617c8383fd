// The line's own step after each unit: its words, how it is run, and what its end says; then the
// engine's second stage on a scripted bench.
#include "station/AfterUnit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "station/EngineHarness.h"

namespace zubrel::testing {
namespace {

using station::AfterUnitCommand;
using station::CheckEnd;

// A shell script of the test's, made executable: the command the station runs.
std::string Script(TempDir& folder, const std::string& name, const std::string& body) {
    const std::string path = folder.File(name);
    // The stream is a temporary, so the file is flushed and closed when this statement ends. That
    // has to come before the station runs it: Linux refuses to execute a file still open for
    // writing ("Text file busy").
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path;
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as "", so a script that never wrote its output shows up
    // as a failed comparison.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CommandWordsTest, BlanksSeparateQuotesAndBackslashKeepNothingExpands) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"/usr/bin/lp -d label", {"/usr/bin/lp", "-d", "label"}},
        {"/bin/echo  'two words' \"and $HOME\"", {"/bin/echo", "two words", "and $HOME"}},
        {"/bin/echo a\\ b \"say \\\"hi\\\"\"", {"/bin/echo", "a b", "say \"hi\""}},
        {"/bin/true ''", {"/bin/true", ""}},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(station::SplitCommandWords(c.text, why), c.words) << c.text << ": " << why;
    }
    std::string why;
    EXPECT_FALSE(station::SplitCommandWords("/bin/echo 'open", why));
    EXPECT_EQ(why, "a quote (') is not closed");
    // Blanks alone are refused, not returned as an empty list, so an accepted command has a
    // program to run.
    EXPECT_FALSE(station::SplitCommandWords("   ", why));
}

TEST(AfterUnitTest, RunsInTheFolderWithTheFactsAndTheLineOnItsInput) {
    TempDir folder;
    // The script writes to relative names, so its files land in the folder only if the command was
    // started there. `cat` returns only at the end of its input, so the runner must close that
    // input after the line, or the script would last until its limit.
    const std::string script = Script(folder, "step", R"(pwd > seen; env | grep ^ZUBREL32_ >> seen
cat > line
echo "no label printer" >&2
exit 3
)");
    const CheckEnd end = station::RunAfterUnit(
        {{script}, std::chrono::seconds(5)},
        {{"ZUBREL32_PORT", "eth2"}, {"ZUBREL32_SERIAL", ""}}, "{\"event\":\"unit\"}\n",
        folder.Path(), nullptr);
    EXPECT_EQ(end.how, CheckEnd::How::Exited);
    EXPECT_EQ(end.status, 3);
    EXPECT_FALSE(end.Passed());
    EXPECT_EQ(station::CheckFailureText(end, std::chrono::seconds(5)),
              "line check failed (exit 3): no label printer");
    const std::string seen = Read(folder.File("seen"));
    // The first line of `seen` is what pwd printed; the environment follows it.
    EXPECT_EQ(seen.substr(0, seen.find('\n')), folder.Path());
    EXPECT_NE(seen.find("ZUBREL32_PORT=eth2\n"), std::string::npos) << seen;
    // A fact with an empty value is still set, as `NAME=`, so a script can tell empty from absent.
    EXPECT_NE(seen.find("ZUBREL32_SERIAL=\n"), std::string::npos) << seen;
    EXPECT_EQ(Read(folder.File("line")), "{\"event\":\"unit\"}\n");
}

TEST(AfterUnitTest, KeepsTheLastOfALongErrorAndPassesOnExitZero) {
    TempDir folder;
    // The error stream gets 100000 x's and then "done\n", 100005 bytes; the bare `echo` goes to
    // standard output. That is more than a Linux pipe holds by default (65536), so an error pipe
    // read only after the exit would block the script until its limit.
    const CheckEnd end = station::RunAfterUnit(
        {{Script(folder, "step", "head -c 100000 /dev/zero | tr '\\0' x >&2; echo; echo done >&2\n")},
         std::chrono::seconds(5)},
        {}, "", folder.Path(), nullptr);
    EXPECT_TRUE(end.Passed());
    EXPECT_EQ(end.errorTail.size(), station::kCheckErrorKept);
    EXPECT_EQ(end.errorTail.substr(end.errorTail.size() - 5), "done\n");
}

// Past its limit the whole process group goes, the processes it started included.
TEST(AfterUnitTest, ACommandPastItsLimitIsEndedWithItsProcessGroup) {
    TempDir folder;
    // `$!` is the background sleep and `$$` the shell itself; `wait` keeps the shell alive, so
    // both are running when the limit comes.
    const std::string script =
        Script(folder, "hang", "sleep 30 & echo $! > child; echo $$ > self; wait\n");
    const auto started = std::chrono::steady_clock::now();
    const CheckEnd end = station::RunAfterUnit({{script}, std::chrono::milliseconds(400)}, {}, "",
                                               folder.Path(), nullptr);
    // Far below the 30 s of the sleep, so an early return can only come from the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(end.how, CheckEnd::How::TimedOut);
    // The seconds in the text come from the limit passed here, not from the end: the run had 400
    // ms and the text says 60 s.
    EXPECT_EQ(station::CheckFailureText(end, std::chrono::seconds(60)),
              "line check failed (no end within 60 s)");
    for (const char* file : {"child", "self"}) {
        const pid_t pid = std::stoi(Read(folder.File(file)));
        // Signal 0 is not delivered, it only asks whether the process exists. A killed process
        // still exists until it is reaped, and the orphaned sleep is reaped by another process,
        // hence the wait instead of a single look.
        EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2)))
            << file << " " << pid << " still runs";
    }
}

TEST(AfterUnitTest, ACommandThatCannotStartSaysWhy) {
    TempDir folder;
    const std::string plain = folder.Write("plain", ToBytes("not a program"));
    struct Case {
        std::string program;
        const char* says;
    };
    // One case for each reason. The folder is there because a directory normally carries execute
    // permission too, so testing that bit alone would let it through.
    const Case cases[] = {{"step", "is not an absolute path"},
                          {folder.File("missing"), "No such file or directory"},
                          {plain, "is not executable"},
                          {folder.Path(), "is not a regular file"}};
    for (const Case& c : cases) {
        const std::string why = station::WhyNotRunnable({{c.program}, std::chrono::seconds(1)});
        EXPECT_NE(why.find(c.says), std::string::npos) << c.program << ": " << why;
        // Run without heeding the check above: a command that cannot start must still come back as
        // an end of its own kind, not as an exit status.
        const CheckEnd end = station::RunAfterUnit({{c.program}, std::chrono::seconds(1)}, {}, "",
                                                   folder.Path(), nullptr);
        EXPECT_EQ(end.how, CheckEnd::How::NotStarted);
    }
}

// The engine's second stage: a unit passes only when its session and its check did; the record
// keeps them apart.
struct CheckCase {
    // Also the last part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    SessionGoes session;
    const char* script;
    const char* phase;
    const char* outcome;  // the session's, in the record
    const char* check;
    const char* text;     // the tile's
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class SecondStageTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SecondStageTest, TheUnitPassesOnlyWhenItsSessionAndItsCheckDid) {
    const CheckCase& c = GetParam();
    TempDir folder;
    EngineHarness station({"eth1"});
    // The command, the record's folder and the plugged unit are all set before Start.
    station.config.afterUnit = {{Script(folder, "step", c.script)}, std::chrono::seconds(5)};
    station.config.recordFolder = folder.Path();
    station.bench.Plug("eth1", {"02:00:00:00:00:0a", c.session});
    station.Start();
    // Waits for either final phase, so a wrong result fails at the comparisons below with its
    // value and not as a timeout.
    ASSERT_TRUE(WaitFor([&] {
        return station.Phase("eth1") == "passed" || station.Phase("eth1") == "failed";
    }));
    EXPECT_EQ(station.Phase("eth1"), c.phase);
    EXPECT_EQ(station.Engine().Snapshot().ports[0].text, c.text);
    Json end;
    // The checking state is over by the time the wait ends, so it is looked for in the events
    // kept, not in the current phase.
    bool checking = false;
    for (const Json& event : station.events.Events()) {
        if (event.value("event", "") == "unit") end = event;
        checking = checking || event.value("state", "") == "checking";
    }
    EXPECT_TRUE(checking) << "no port event while the check ran";
    EXPECT_EQ(end.value("outcome", ""), c.outcome) << end;
    EXPECT_EQ(end.value("check", ""), c.check) << end;
    // The script learns the session's outcome, not the unit's. In TheSessionFails it writes
    // "failed" and exits 0, so the record says outcome failed, check passed, and the unit ends
    // failed. The relative name also shows that the engine runs the command in the record's
    // folder.
    EXPECT_EQ(Read(folder.File("outcome")), std::string(c.outcome) + "\n");
}

// When the session fails, the tile keeps the session's own text; the check's failure text appears
// only where the session succeeded.
INSTANTIATE_TEST_SUITE_P(
    Stages, SecondStageTest,
    ::testing::Values(
        CheckCase{"BothPass", SessionGoes::Passes, "echo $ZUBREL32_OUTCOME > outcome\n", "passed",
                  "succeeded", "passed", "remove the unit"},
        CheckCase{"TheCheckFails", SessionGoes::Passes,
                  "echo $ZUBREL32_OUTCOME > outcome; echo 'label jammed' >&2; exit 4\n", "failed",
                  "succeeded", "failed", "line check failed (exit 4): label jammed"},
        // A line books its failures too; the unit stays failed whatever the check returns.
        CheckCase{"TheSessionFails", SessionGoes::Fails, "echo $ZUBREL32_OUTCOME > outcome\n",
                  "failed", "failed", "passed", "Incorrect ROM for this product!!"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zubrel::testing
