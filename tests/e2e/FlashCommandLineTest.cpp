// zubrel32-flash as a script runs it: the real program inside the tool host of a namespace LAN,
// simulated devices on the real ports 36 and 80 of their own hosts, standard input empty, and
// standard output, standard error and the exit status read apart. Needs root; skips without it,
// except under CI, where not running is a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturedRun.h"
#include "JsonEvents.h"
#include "NamespaceLan.h"
#include "SimulatedDevice.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::CapturedRun;
using zubrel::e2e::Events;
using zubrel::e2e::EventsFor;
using zubrel::e2e::Json;
using zubrel::e2e::JsonLines;
using zubrel::e2e::Names;
using zubrel::e2e::NamespaceLan;
using zubrel::e2e::SimulatedDevice;
using zubrel::testing::ExpectedPayload;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;
using Clock = CapturedRun::Clock;

// Runs the real command line against simulated devices on a LAN of network namespaces and judges
// it by its exit status, its two output streams and what the devices received. The suite builds
// the temporary folder, the LAN and the device objects once; each test starts the devices it
// needs, and the teardown stops them. A run made with Flash lands in last_, its standard output is
// read as JSON events, and those are compared with the payloads and logs of the devices. Watches
// look into a run while it goes on, to send signals or answer a question at a chosen moment. Runs
// whose standard output must fail are spawned by a separate helper.
constexpr char kPrefix[] = "zubrel-cli";
// Ends the message about a probe without answers. It carries its own leading semicolon and final
// newline, so that a test can put it behind the probed interface and compare the whole of standard
// error for equality.
constexpr char kWhatToCheck[] =
    "; a device answers only a computer on its own subnet (new units: 192.168.1.111); see "
    "troubleshooting\n";
// Also the length of the behaviour table in the eight-device test. A smaller number no longer
// compiles with its eight rows, and a larger one leaves rows with null texts, so change both
// together.
constexpr int kDevices = 8;

std::string Address(int device) { return NamespaceLan::DeviceAddress(device); }

// answer, start, at least one progress, result: a device whose session went all the way.
bool AnswerStartProgressResult(const Events& mine) {
    // The size is checked first because the rest relies on it: with four names, front, names[1]
    // and back are three different events and the range between them holds one. Without it all_of
    // would accept a session that reported no progress, since it is true for an empty range.
    const std::vector<std::string> names = Names(mine);
    return names.size() >= 4 && names.front() == "answer" && names[1] == "start" &&
           names.back() == "result" &&
           std::all_of(names.begin() + 2, names.end() - 1,
                       [](const std::string& name) { return name == "progress"; });
}

// Progress counts the blocks the device accepted, up to the payload's length, and reaches it
// only when every block was accepted.
void ExpectSteadyProgress(const Events& mine, std::size_t payload, bool complete) {
    // Starting at 0 and demanding strictly more each time rejects a report of zero and a repeated
    // count. For a payload of 600 bytes the counts 256, 512, 600 pass; 256, 256 fails on the
    // second, and 300 fails because it is neither a multiple of 256 nor the whole length.
    std::int64_t last = 0;
    for (const Json& event : mine) {
        if (event["event"] != "progress") continue;
        EXPECT_EQ(event["total"].get<std::size_t>(), payload);
        const auto accepted = event["accepted"].get<std::int64_t>();
        EXPECT_GT(accepted, last) << event.dump();
        EXPECT_TRUE(accepted % 256 == 0 || accepted == static_cast<std::int64_t>(payload))
            << event.dump();
        last = accepted;
    }
    // A session without any progress event leaves last at 0, which passes as incomplete and fails
    // as complete. A refused login can therefore be checked with the same helper.
    if (complete) {
        EXPECT_EQ(last, static_cast<std::int64_t>(payload));
    } else {
        EXPECT_LT(last, static_cast<std::int64_t>(payload));
    }
}

// What sha256sum says of a file: the record of what was flashed must match it.
std::string Sha256Sum(const std::string& path) {
    // The tool prints 64 hexadecimal digits and then the file name, so the first 64 characters are
    // the digest. If it could not run, the output is empty, substr gives an empty string, and the
    // comparison in the test fails instead of throwing.
    const CapturedRun run = CapturedRun::Of({"sha256sum", path});
    return run.out.substr(0, 64);
}

// Presses Ctrl+C on a running zubrel32-flash: SIGINT once standard output has a line of the event
// `first`, and with `twice` again once the program wrote its note of the first press on standard
// error (so that the two are never merged into one pending signal) and `readyForSecond` holds.
class CtrlC {
public:
    // The signal comes last, so a test that sends another one must also spell out the two defaults
    // before it. An object serves one run: its presses and its place in the output are not reset.
    explicit CtrlC(
        std::string first, bool twice = false,
        std::function<bool()> readyForSecond = [] { return true; }, int signal = SIGINT)
        : first_(std::move(first)),
          twice_(twice),
          readyForSecond_(std::move(readyForSecond)),
          signal_(signal) {}

    // The returned function holds a pointer to this object, which must stay where it is until the
    // run is over. The tests keep it as a local variable beside the call that uses it.
    CapturedRun::Watch Watch() {
        return [this](const CapturedRun& soFar, pid_t pid) { Look(soFar, pid); };
    }
    // When each press went.
    const std::vector<Clock::time_point>& Pressed() const { return pressed_; }

private:
    // Called again and again with the run so far. The first branch waits for the event line, the
    // second for the moment of the second press; once the wanted presses are made, neither does
    // anything more.
    void Look(const CapturedRun& soFar, pid_t pid) {
        if (pressed_.empty()) {
            for (; looked_ < soFar.lines.size(); ++looked_) {
                // With exceptions turned off, a line that is not JSON gives a discarded value,
                // which is not an object and is passed over. The contains check must come before
                // the lookup, because reading a missing key of a const object is not allowed.
                const Json event = Json::parse(soFar.lines[looked_].text, nullptr, false);
                if (event.is_object() && event.contains("event") && event["event"] == first_) {
                    Press(pid);
                    // Returning here leaves looked_ on the line that matched, which does no harm,
                    // since a press has been recorded and this branch is not entered again.
                    return;
                }
            }
        } else if (twice_ && pressed_.size() == 1 &&
                   soFar.err.find("running sessions finish") != std::string::npos &&
                   readyForSecond_()) {
            Press(pid);
        }
    }
    void Press(pid_t pid) {
        // The time is taken before the signal goes out, so an interval measured from it includes
        // the delivery and a reaction cannot appear to come before its cause.
        pressed_.push_back(Clock::now());
        ::kill(pid, signal_);
    }

    std::string first_;
    bool twice_;
    std::function<bool()> readyForSecond_;
    int signal_;
    // The index of the next line to examine. It outlives each call, so a line is parsed once
    // although the watch is handed the whole output each time.
    std::size_t looked_ = 0;
    std::vector<Clock::time_point> pressed_;
};

// Uses the steady clock that also stamps the captured lines, so presses and arrivals can be
// subtracted from each other. The result is negative when `to` is the earlier one.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Where a run's standard output goes when no one can take it.
enum class DeadOutput {
    ClosedPipe,  // a pipe whose reader is gone: a write fails with EPIPE and raises SIGPIPE
    FullDisk,    // /dev/full: a write fails with ENOSPC
    Closed,      // no standard output at all: a write fails with EBADF
};

// Runs argv with its standard output `dead` and SIGPIPE as a shell leaves it (ending the
// process), standard error kept in `errPath`. The exit status as a shell reports it: 128 plus
// the signal when one ended it.
int RunWithDeadOutput(const std::vector<std::string>& argv, DeadOutput dead,
                      const std::string& errPath) {
    // Both ends start as -1, so that the closing step further down can tell whether a pipe was
    // made at all.
    std::array<int, 2> pipe{-1, -1};
    if (dead == DeadOutput::ClosedPipe) {
        // Both ends are close-on-exec, so the program does not inherit a stray descriptor; the
        // copy that dup2 makes for standard output does not carry that flag. The reading end is
        // closed before the program starts, so even its first write finds no reader.
        if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return -1;
        ::close(pipe[0]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (dead) {
        case DeadOutput::ClosedPipe:
            posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
            break;
        case DeadOutput::FullDisk:
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
            break;
        case DeadOutput::Closed:
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            break;
    }
    // Standard error goes to a file because no one reads a pipe here while the parent waits.
    // Truncating it means that each run's file holds that run's words alone, although the test
    // passes the same path every time.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE would
    // hand that on and hide the case under test. The flag set next is what makes this set take
    // effect.
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> pointers;
    // The spawn call takes pointers to non-const characters but does not write through them. The
    // pointers borrow the strings of argv, which the caller keeps alive during the call, and the
    // list must end with a null pointer.
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The call returns the error number itself instead of setting errno, so zero means success. It
    // searches PATH for the program, which lets the tests name plain "ip".
    const int spawned =
        ::posix_spawnp(&pid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's copy of the writing end is closed whether or not the program started, and
    // before the wait, so that no descriptor is left over from one case to the next.
    if (pipe[1] >= 0) ::close(pipe[1]);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by SIGPIPE, signal 13 on Linux, would come back as 128 + 13 = 141. The tests
    // expect 6, so this is how they tell a program that noticed the failed write from one that was
    // killed by it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How many times `part` occurs in `text`.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes one character after the last match, so overlapping matches count: "aa"
    // occurs twice in "aaa". The texts the tests look for do not overlap themselves.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The static members are shared by the whole suite, since building a LAN for every test would be
// slow; started_ and last_ belong to one test, because GoogleTest makes a new fixture object for
// each.
class FlashCommandLineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A reason found here leaves the folder, the LAN and the devices unmade. The other hooks
        // must cope with that: SetUp ends the test first, and TearDown checks for a null LAN.
        whyNot_ = NamespaceLan::WhyUnavailable();
        if (!whyNot_.empty()) return;
        folder_ = std::make_unique<TempDir>();
        // Done before the LAN is made and before any test runs the program, so that its runs begin
        // from the settings prepared in this folder.
        zubrel::e2e::StartFromFactorySettings(kPrefix, folder_->File("config"));
        lan_ = std::make_unique<NamespaceLan>(kPrefix, kDevices);
        for (int device = 1; device <= kDevices; ++device) {
            // This makes the object and gives it a name; the device runs only once a test calls
            // StartDevice. The names count from 1, as the LAN's devices do, while the vector
            // counts from 0.
            devices_.push_back(std::make_unique<SimulatedDevice>(
                ZUBREL32_DEVICESIM, folder_->File(""), "dev" + std::to_string(device)));
        }
    }
    static void TearDownTestSuite() {
        // Taken down in the reverse order of building: the devices run inside the LAN's namespaces
        // and were given the folder, so both must still be there when they go. On a skipped suite
        // the pointers are null and the resets do nothing.
        devices_.clear();
        lan_.reset();
        folder_.reset();
    }

    void SetUp() override {
        ZUBREL32_SKIP_OR_FAIL_UNDER_CI("end-to-end tests", whyNot_);
        // The LAN pointer is set only when whyNot_ is empty, so the check above must have ended
        // the test before this line follows it.
        ASSERT_TRUE(lan_->Ok()) << lan_->Error();
    }

    void TearDown() override {
        // GoogleTest calls this even for a test that was skipped in SetUp, and then no LAN exists.
        if (lan_ == nullptr) return;
        for (auto& device : devices_) device->Stop();
        // The logs are printed after the devices have stopped, so they include the last lines, and
        // before the Forget calls. The printed run is the latest one alone; in a test that loops
        // over cases, the trace names the case that failed.
        if (HasFailure()) {
            std::printf("last run, exit status %d\n--- standard output:\n%s--- standard error:\n%s",
                        last_.status, last_.out.c_str(), last_.err.c_str());
            for (const int device : started_) {
                std::printf("--- dev%d:\n%s", device, devices_[device - 1]->Log().c_str());
            }
        }
        for (auto& device : devices_) device->Forget();
    }

    // The device number counts from 1; 0 or a number above kDevices makes at() throw. The fatal
    // assertion leaves this function but not the test that called it, and such a device is not
    // added to started_.
    void StartDevice(int device, const std::vector<std::string>& options = {}) {
        ASSERT_TRUE(devices_.at(device - 1)->Start(lan_->DeviceNamespace(device), options))
            << "dev" << device << " did not start";
        started_.push_back(device);
    }
    SimulatedDevice& Device(int device) { return *devices_.at(device - 1); }

    // zubrel32-flash inside the tool host (`ip netns exec` execs it: the pid a watch gets is its
    // own).
    const CapturedRun& Flash(const std::vector<std::string>& arguments,
                             const CapturedRun::Watch& watch = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::vector<std::string> argv = {"ip", "netns", "exec", lan_->ToolNamespace(),
                                         ZUBREL32_FLASH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The result is a reference to last_, which the next call overwrites. A test must finish
        // with one run's values before starting another, or take a copy; a reference kept across
        // two calls shows the second run.
        last_ = CapturedRun::Of(argv, limit, watch);
        // A status of -1 never comes from the program itself, so it is reported here once for all
        // callers. The failure is not fatal, and the test goes on to its own checks, which then
        // have the output to show.
        EXPECT_NE(last_.status, -1) << "zubrel32-flash did not start, died or overran";
        return last_;
    }

    // Writes any bytes under the given name, so the tests use it for password files too. A name
    // used twice in one test refers to the same path.
    std::string WriteImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        return folder_->Write(name, bytes);
    }

    // No probe and no connection reached any device started in this test.
    void ExpectNothingSent() {
        // Looks at the devices of this test only, so it proves nothing when none was started. The
        // log is searched as well as the recorded probe, because a connection shows up only there.
        for (const int device : started_) {
            EXPECT_TRUE(Device(device).Probe().empty()) << "dev" << device << " got a probe";
            const std::string log = Device(device).Log();
            EXPECT_EQ(log.find("probe of"), std::string::npos) << log;
            EXPECT_EQ(log.find("connection from"), std::string::npos) << log;
        }
    }

    // Whether the device's log says `text` within a second: it writes its lines as things happen.
    bool LogSaysSoon(int device, const std::string& text) {
        // The program may have exited before the device has written its line about the closed
        // connection, so the log is read every 5 ms until the deadline. A text already there
        // returns at once without sleeping.
        const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
        while (Device(device).Log().find(text) == std::string::npos) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static std::string whyNot_;
    static std::unique_ptr<TempDir> folder_;
    static std::unique_ptr<NamespaceLan> lan_;
    static std::vector<std::unique_ptr<SimulatedDevice>> devices_;
    // In order of starting, and what ExpectNothingSent and the printout after a failure go
    // through. It begins empty in every test.
    std::vector<int> started_;
    // The latest run, kept in the fixture so that TearDown can print it after the test body has
    // gone.
    CapturedRun last_;
};

std::string FlashCommandLineTest::whyNot_;
std::unique_ptr<TempDir> FlashCommandLineTest::folder_;
std::unique_ptr<NamespaceLan> FlashCommandLineTest::lan_;
std::vector<std::unique_ptr<SimulatedDevice>> FlashCommandLineTest::devices_;

TEST_F(FlashCommandLineTest, listPrintsEveryAnsweringDeviceWithItsInterface) {
    for (int device = 1; device <= 3; ++device) StartDevice(device);

    const CapturedRun& text = Flash({"list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    std::set<std::string> printed;
    // Three device lines and the total. This must be fatal, since the lines are indexed below.
    ASSERT_EQ(text.lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& line = text.lines[i].text;
        const std::size_t gap = line.find(' ');
        ASSERT_NE(gap, std::string::npos) << line;
        // The address ends at the first space; what follows the padding is matched as a whole, so
        // trailing text would fail. Addresses are gathered in a set because the devices may answer
        // in any order.
        printed.insert(line.substr(0, gap));
        // The interface, then the link-layer address the host's neighbour table holds for it.
        EXPECT_TRUE(std::regex_match(line.substr(line.find_first_not_of(' ', gap)),
                                     std::regex("eth0  ([0-9a-f]{2}:){5}[0-9a-f]{2}")))
            << line;
    }
    EXPECT_EQ(printed, (std::set<std::string>{Address(1), Address(2), Address(3)}));
    EXPECT_EQ(text.lines[3].text, "3 devices");

    // From here on `text` shows this second run, since both refer to last_; the checks on the
    // plain list had to come first.
    const Events events = JsonLines(Flash({"list", "--json"}));
    EXPECT_EQ(last_.status, 0);
    std::set<std::string> answered;
    for (const Json& event : events) {
        EXPECT_EQ(event["event"], "answer");
        EXPECT_EQ(event["interface"], "eth0");
        // Six pairs of digits and five colons make 12 + 5 = 17 characters. A missing address
        // yields the empty default, whose size 0 fails the check without an exception.
        EXPECT_EQ(event.value("mac", "").size(), 17u) << event.dump();
        answered.insert(event["address"].get<std::string>());
    }
    // Counted apart from the set below, which would swallow a device reported twice.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(answered, (std::set<std::string>{Address(1), Address(2), Address(3)}));
}

TEST_F(FlashCommandLineTest, listWithNoDeviceOnTheLanExitsFour) {
    const Events events = JsonLines(Flash({"list", "--json"}));
    EXPECT_EQ(last_.status, 4);
    EXPECT_TRUE(events.empty());

    // Where it looked and what to check: the tool host's one port and its address.
    const std::string where = std::string("zubrel32-flash: probed eth0 (") +
                              NamespaceLan::kToolAddress + ")" + kWhatToCheck;
    EXPECT_EQ(last_.err, where);
    const CapturedRun& text = Flash({"list"});
    EXPECT_EQ(text.status, 4);
    EXPECT_EQ(text.out, "0 devices\n");
    EXPECT_EQ(text.err, where);

    const CapturedRun& program = Flash({"program", WriteImage("none.BIN", MakeImage(1040))});
    EXPECT_EQ(program.status, 4);
    EXPECT_EQ(program.err, "zubrel32-flash: No device detected!!\n" + where);
}

TEST_F(FlashCommandLineTest, programSendsTheImageByteForByteAndReportsEachStepInOrder) {
    // 39 blocks answered 25 ms late each: a transfer of about a second, long enough to see how
    // often progress is reported.
    const std::vector<std::uint8_t> image = MakeImage(10000, 5);
    const std::size_t payload = ExpectedPayload(image).size();
    StartDevice(1, {"--delay-ms", "25"});

    const std::string path = WriteImage("one.BIN", image);
    const Events events = JsonLines(Flash({"program", path, "--target", Address(1), "--json"}));
    EXPECT_EQ(last_.status, 0);
    EXPECT_EQ(last_.err, "");
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(image));
    // The record says which image went where and when.
    const std::regex utcMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const Json& event : events) {
        EXPECT_TRUE(std::regex_match(event.value("time", ""), utcMillis)) << event.dump();
    }
    // Guards the index below. That the second event really is the start is established a few lines
    // later, by the check of the whole order.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1]["sha256"], Sha256Sum(path));

    ASSERT_TRUE(AnswerStartProgressResult(events)) << last_.out;
    // The session was the only one, so filtering by its address must drop nothing.
    EXPECT_EQ(EventsFor(events, Address(1)).size(), events.size()) << "events of another device";
    EXPECT_EQ(events.front()["interface"], "eth0");
    ExpectSteadyProgress(events, payload, true);
    const Json& result = events.back();
    EXPECT_EQ(result["outcome"], "succeeded");
    EXPECT_EQ(result["text"], "Succeed !!");
    EXPECT_FALSE(result.contains("reason"));
    const double seconds = result["seconds"].get<double>();
    // 39 blocks at 25 ms each are 975 ms, so a correct transfer cannot take less than 0.9 s. A
    // shorter time would mean that the device's delays were not waited for or not measured.
    EXPECT_GT(seconds, 0.9);
    // About ten a second: one at each 100 ms mark, the first and the last.
    const auto progress = static_cast<double>(events.size() - 3);
    EXPECT_LE(progress, 10 * seconds + 2) << seconds << " s";
}

TEST_F(FlashCommandLineTest, eightDevicesAtOnceEachEndAsTheirDeviceAnswers) {
    struct Behaviour {
        std::vector<std::string> options;
        const char* outcome;
        const char* text;
        bool silence;
    };
    // Row i belongs to device i + 1. Three rows fail in different ways and five succeed, so the
    // run as a whole ends with 1, while each device must still get its own outcome.
    const std::array<Behaviour, kDevices> fleet = {{
        {{"--answer-at", "3:+"}, "incorrect-rom", "Incorrect ROM for this product!!", false},
        {{"--stall-at", "2"}, "transfer-error", "Transfer error!!", true},
        {{"--refuse-login"}, "login-error", "Login error!!", false},
        {{}, "succeeded", "Succeed !!", false},
        {{}, "succeeded", "Succeed !!", false},
        {{}, "succeeded", "Succeed !!", false},
        {{}, "succeeded", "Succeed !!", false},
        {{}, "succeeded", "Succeed !!", false},
    }};
    const std::vector<std::uint8_t> image = MakeImage(2000, 8);  // 8 blocks
    const std::size_t payload = ExpectedPayload(image).size();
    for (int device = 1; device <= kDevices; ++device) {
        StartDevice(device, fleet[device - 1].options);
    }

    const Events events = JsonLines(Flash(
        {"program", WriteImage("eight.BIN", image), "--all", "--yes", "--timeout", "2", "--json"}));
    EXPECT_EQ(last_.status, 1);
    // The refused login names the password's source, once for the run.
    EXPECT_TRUE(std::regex_match(
        last_.err, std::regex("zubrel32-flash: the (factory )?password .*was refused[^\n]*\n")))
        << last_.err;

    // One probe first, then every session at the same time: every device has started before
    // the silent one is given up, two seconds after its start.
    const std::vector<std::string> names = Names(events);
    const auto firstStart = std::find(names.begin(), names.end(), "start");
    // Counts the answers before the first start. All eight must be there, which shows that the
    // sessions wait for the probe to finish.
    EXPECT_EQ(std::count(names.begin(), firstStart, "answer"), kDevices);
    const auto silentEnd = std::find_if(events.begin(), events.end(), [](const Json& event) {
        return event["event"] == "result" && event.value("reason", "") == "silence";
    });
    // If no session ended by silence, silentEnd is the end of the list and this count still holds;
    // the check of each device's reason below catches that case.
    EXPECT_EQ(std::count_if(events.begin(), silentEnd,
                            [](const Json& event) { return event["event"] == "start"; }),
              kDevices);

    for (int device = 1; device <= kDevices; ++device) {
        const Behaviour& expected = fleet[device - 1];
        SCOPED_TRACE("dev" + std::to_string(device) + ", " + expected.outcome);
        const Events mine = EventsFor(events, Address(device));
        const std::vector<std::string> kinds = Names(mine);
        // Three is enough, since a refused login has an answer, a start and a result but no
        // progress. The sizes are needed before the first two kinds are indexed.
        ASSERT_GE(mine.size(), 3u);
        EXPECT_EQ(kinds[0], "answer");
        EXPECT_EQ(kinds[1], "start");
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "result"), 1);
        EXPECT_EQ(kinds.back(), "result");
        const bool succeeded = std::string(expected.outcome) == "succeeded";
        ExpectSteadyProgress(mine, payload, succeeded);
        const Json& result = mine.back();
        EXPECT_EQ(result["outcome"], expected.outcome);
        EXPECT_EQ(result["text"], expected.text);
        EXPECT_EQ(result.value("reason", ""), expected.silence ? "silence" : "");
        if (expected.silence) {
            // The limit given is 2 s; the tenth below it leaves room for rounding and timing,
            // while a session given up well before its limit still fails.
            EXPECT_GE(result["seconds"].get<double>(), 1.9);
        }
        if (succeeded) {
            EXPECT_EQ(Device(device).Payload(), ExpectedPayload(image));
        } else {
            EXPECT_FALSE(Device(device).HasPayload());
        }
    }
}

TEST_F(FlashCommandLineTest, allWithoutATerminalOrYesRefusesBeforeTheProbe) {
    StartDevice(1);
    StartDevice(2);
    const CapturedRun& run =
        Flash({"program", WriteImage("all.BIN", MakeImage(1040)), "--all", "--json"});
    // Standard input is /dev/null here, so there is no terminal to ask on. Even with --json,
    // standard output stays empty: the refusal is told on standard error alone.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
    ExpectNothingSent();
}

TEST_F(FlashCommandLineTest, badInputIsRefusedWithItsReasonBeforeAnythingIsSent) {
    StartDevice(1);
    const std::string good = WriteImage("good.BIN", MakeImage(1040));
    const std::string unsigned_ = WriteImage("unsigned.BIN", MakeImage(1040, 1, false));
    const std::string readable = WriteImage("readable-password", {'x', '\n'});
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    const std::string emptyLine = WriteImage("empty-password", {'\n', 'x', '\n'});
    // Closed to others on purpose: the file must get past the check of its permissions, so that
    // its empty first line is the reason for the refusal.
    ASSERT_EQ(::chmod(emptyLine.c_str(), 0600), 0);
    const std::string folder = folder_->File("a-folder.BIN");
    ::mkdir(folder.c_str(), 0700);
    const std::string target = Address(1);
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string message;  // part of what standard error must say
    };
    // Faults of the image end with 3 and faults of the arguments with 2. Apart from the image
    // cases each row uses the good image, so that the named fault is the only one and the message
    // can be tied to it.
    const std::vector<Case> cases = {
        {"a missing image",
         {"program", folder_->File("missing.BIN"), "--target", target},
         3,
         "missing.BIN: File open error!! (No such file or directory)"},
        {"an image that is a folder",
         {"program", folder, "--target", target},
         3,
         "a-folder.BIN: File open error!! (Is a directory)"},
        {"an image without the signature",
         {"program", unsigned_, "--target", target},
         3,
         "unsigned.BIN: File Format Error!!"},
        {"a target name that does not resolve",
         {"program", good, "--target", "no-such-device.invalid"},
         2,
         "\"no-such-device.invalid\" is neither an IPv4 address nor a name that resolves"},
        {"an unknown option",
         {"program", good, "--target", target, "--frobnicate"},
         2,
         "--frobnicate"},
        {"a password file others may read",
         {"program", good, "--target", target, "--password-file", readable},
         2,
         "Password setting error!!"},
        {"a password file whose first line is empty",
         {"program", good, "--target", target, "--password-file", emptyLine},
         2,
         "Password setting error!! the password file " + emptyLine +
             " (--password-file) cannot be used: its first line is empty"},
        {"a password file that is a folder",
         {"program", good, "--target", target, "--password-file", folder},
         2,
         "cannot be used: it is a directory, not a file"},
        {"a silence limit out of range",
         {"program", good, "--target", target, "--timeout", "0"},
         2,
         "zubrel32-flash: --timeout: \"0\" is not a number of seconds from 0.1 to 86400"},
        {"a silence limit that is not a number",
         {"program", good, "--target", target, "--timeout", "nan"},
         2,
         "--timeout"},
        {"a silence limit without end",
         {"program", good, "--target", target, "--timeout", "inf"},
         2,
         "--timeout"},
        {"an interface the tool host does not have",
         {"program", good, "--target", target, "--interface", "eth9"},
         2,
         "no network interface \"eth9\""},
    };
    // A dry run checks as much as a real one.
    for (const bool dryRun : {false, true}) {
        // The device stays up through all 24 runs, 12 cases with and without --dry-run, and its
        // log is checked after each. If one run sends something, the cases after it fail as well,
        // so the first failure is the one to look at.
        for (const Case& bad : cases) {
            SCOPED_TRACE(std::string(bad.what) + (dryRun ? ", dry run" : ""));
            std::vector<std::string> arguments = bad.arguments;
            arguments.emplace_back("--json");
            if (dryRun) arguments.emplace_back("--dry-run");
            const CapturedRun& run = Flash(arguments);
            EXPECT_EQ(run.status, bad.status);
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
            ExpectNothingSent();
        }
    }
}

TEST_F(FlashCommandLineTest, aDryRunProbesAndChoosesAsARealRunAndContactsNoDevice) {
    StartDevice(1);
    StartDevice(2);
    const std::string image = WriteImage("dry.BIN", MakeImage(1040));
    struct Case {
        std::vector<std::string> options;
        int status;
        std::set<std::string> wouldProgram;
        std::set<std::string> noDevice;  // targets reported as not answering
    };
    // Devices 1 and 2 answer in every case. With targets 2 and 3, for example, device 2 would be
    // programmed, 3 is reported as missing, and the status is 1; with 3 alone nothing is left to
    // program and it is 4. Two answers where three were expected, or where no choice was given,
    // make 5.
    const std::vector<Case> cases = {
        {{"--target", Address(1)}, 0, {Address(1)}, {}},
        {{"--target", Address(2), "--target", Address(3)}, 1, {Address(2)}, {Address(3)}},
        {{"--target", Address(3)}, 4, {}, {Address(3)}},
        // No terminal to ask on, no --yes: a dry run asks nothing.
        {{"--all"}, 0, {Address(1), Address(2)}, {}},
        {{"--all", "--expect-devices", "3"}, 5, {}, {}},
        {{}, 5, {}, {}},
    };
    for (const Case& dry : cases) {
        std::vector<std::string> arguments = {"program", image, "--dry-run", "--json"};
        arguments.insert(arguments.end(), dry.options.begin(), dry.options.end());
        SCOPED_TRACE(::testing::PrintToString(dry.options));
        const Events events = JsonLines(Flash(arguments));
        EXPECT_EQ(last_.status, dry.status) << last_.err;
        std::set<std::string> would;
        std::set<std::string> noDevice;
        for (const Json& event : events) {
            if (event["event"] == "would-program") {
                EXPECT_EQ(event["interface"], "eth0");
                EXPECT_TRUE(event.contains("time"));
                would.insert(event["address"].get<std::string>());
            } else if (event["event"] == "result") {
                EXPECT_EQ(event["outcome"], "no-device") << event.dump();
                noDevice.insert(event["address"].get<std::string>());
            } else {
                // Any other kind of event fails here, so a start or progress event in a dry run is
                // caught although neither set would show it.
                EXPECT_EQ(event["event"], "answer") << event.dump();
            }
        }
        EXPECT_EQ(would, dry.wouldProgram);
        EXPECT_EQ(noDevice, dry.noDevice);
    }

    // Without --json: one line per device it would program.
    const CapturedRun& text = Flash({"program", image, "--dry-run", "--target", Address(2)});
    EXPECT_EQ(text.status, 0) << text.err;
    // The leading newline makes sure that the words begin a line, which also means that some other
    // line must come before it.
    EXPECT_NE(text.out.find("\nwould-program " + Address(2) + " eth0\n"), std::string::npos)
        << text.out;
    EXPECT_EQ(Occurrences(text.out, "would-program"), 1u) << text.out;

    // The probe went out and nothing else did.
    for (const int device : {1, 2}) {
        EXPECT_FALSE(Device(device).Probe().empty()) << "dev" << device;
        EXPECT_EQ(Device(device).Log().find("connection from"), std::string::npos)
            << Device(device).Log();
    }
}

TEST_F(FlashCommandLineTest, aTargetThatDidNotAnswerIsReportedAndNeverContacted) {
    StartDevice(1);
    StartDevice(2, {"--probe-reply", "none"});
    const std::vector<std::uint8_t> image = MakeImage(1040, 2);

    const Events events = JsonLines(Flash({"program", WriteImage("two.BIN", image), "--target",
                                           Address(1), "--target", Address(2), "--json"}));
    EXPECT_EQ(last_.status, 1);

    EXPECT_TRUE(AnswerStartProgressResult(EventsFor(events, Address(1)))) << last_.out;
    EXPECT_EQ(EventsFor(events, Address(1)).back()["outcome"], "succeeded");
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(image));

    const Events silent = EventsFor(events, Address(2));
    // The single event is the result. Neither an answer nor a start may be reported for a device
    // that kept quiet, and the check has to be fatal because the event is indexed next.
    ASSERT_EQ(silent.size(), 1u) << last_.out;
    EXPECT_EQ(silent[0]["event"], "result");
    EXPECT_EQ(silent[0]["outcome"], "no-device");
    EXPECT_EQ(silent[0]["text"], "No device detected!!");
    // It heard the probe and kept quiet; nothing else came its way.
    EXPECT_FALSE(Device(2).Probe().empty());
    EXPECT_EQ(Device(2).Log().find("connection from"), std::string::npos) << Device(2).Log();
}

TEST_F(FlashCommandLineTest, ctrlCOnceLetsTheRunningSessionsFinishStartsNoOtherAndExits130) {
    // 39 blocks answered 25 ms late each: about a second of transfer after the press.
    const std::vector<std::uint8_t> image = MakeImage(10000, 6);
    const std::size_t payload = ExpectedPayload(image).size();
    StartDevice(1, {"--delay-ms", "25"});
    StartDevice(2, {"--delay-ms", "25"});
    CtrlC ctrlC("start");

    const Events events = JsonLines(Flash({"program", WriteImage("once.BIN", image), "--target",
                                           Address(1), "--target", Address(2), "--json"},
                                          ctrlC.Watch(), std::chrono::seconds(20)));
    // 128 + 2, the status a shell gives for a program ended by SIGINT, although here both sessions
    // succeeded.
    EXPECT_EQ(last_.status, 130);
    ASSERT_EQ(ctrlC.Pressed().size(), 1u);
    EXPECT_NE(last_.err.find("interrupted"), std::string::npos) << last_.err;

    for (int device = 1; device <= 2; ++device) {
        SCOPED_TRACE("dev" + std::to_string(device));
        const Events mine = EventsFor(events, Address(device));
        ASSERT_TRUE(AnswerStartProgressResult(mine)) << last_.out;
        ExpectSteadyProgress(mine, payload, true);
        EXPECT_EQ(mine.back()["outcome"], "succeeded");
        EXPECT_EQ(Device(device).Payload(), ExpectedPayload(image));
        // One session only, and one that was still running when Ctrl+C came.
        EXPECT_EQ(Occurrences(Device(device).Log(), "connection from"), 1u) << Device(device).Log();
    }
    const auto lastResult =
        std::find_if(last_.lines.rbegin(), last_.lines.rend(), [](const CapturedRun::Line& line) {
            return line.text.find("\"result\"") != std::string::npos;
        });
    ASSERT_NE(lastResult, last_.lines.rend());
    // The press comes with the first start event, and 39 blocks at 25 ms need about 975 ms after
    // it. A result within half a second would mean that the session had been cut short or was
    // nearly over when the signal came.
    EXPECT_GT(SecondsBetween(ctrlC.Pressed()[0], lastResult->arrived), 0.5);
}

TEST_F(FlashCommandLineTest, ctrlCDuringTheLoginPauseStartsNoSessionAndExits130) {
    StartDevice(1);
    StartDevice(2);
    const std::string image = WriteImage("pause.BIN", MakeImage(1040, 3));
    const std::vector<std::vector<std::string>> runs = {
        {"program", image, "--target", Address(1), "--json"},
        {"program", image, "--all", "--yes", "--json"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        SCOPED_TRACE(arguments[2]);
        // The answers come before the two-second pause before any login.
        CtrlC ctrlC("answer");
        // The watch belongs to an object made anew in each round, because one that has already
        // pressed would not press again in the second run.
        const Events events = JsonLines(Flash(arguments, ctrlC.Watch(), std::chrono::seconds(20)));
        EXPECT_EQ(last_.status, 130);
        ASSERT_EQ(ctrlC.Pressed().size(), 1u);
        EXPECT_FALSE(events.empty());
        for (const Json& event : events) EXPECT_EQ(event["event"], "answer") << event.dump();
        // The pause is cut short rather than waited out.
        EXPECT_LT(SecondsBetween(ctrlC.Pressed()[0], last_.ended), 1.0);
        for (int device = 1; device <= 2; ++device) {
            const std::string log = Device(device).Log();
            EXPECT_EQ(log.find("connection from"), std::string::npos) << "dev" << device << log;
        }
    }
}

TEST_F(FlashCommandLineTest, ctrlCTwiceClosesEverySessionAtOnceAndExits130) {
    // dev1 takes block 2 and never answers it; dev2 would need about 8 s for its 39 blocks. The
    // second press comes once dev1 is silent and dev2 is in its transfer.
    const std::vector<std::uint8_t> image = MakeImage(10000, 7);
    StartDevice(1, {"--stall-at", "2"});
    StartDevice(2, {"--delay-ms", "200"});
    // The second press waits for both logs, so that it meets one session that is stuck and one
    // that is sending; pressed too early, it would test the login instead. The function reads the
    // devices through the fixture, which outlives the run.
    CtrlC ctrlC("start", true, [this] {
        return Device(1).Log().find("holding the connection") != std::string::npos &&
               Device(2).Log().find("announced") != std::string::npos;
    });

    // The silence limit of 60 s is longer than the 20 s allowed for the run, so silence cannot be
    // what ends the stalled session. Device 2 would need 39 times 200 ms, 7.8 s, so its end within
    // a second also has to come from the signal.
    const Events events =
        JsonLines(Flash({"program", WriteImage("twice.BIN", image), "--target", Address(1),
                         "--target", Address(2), "--timeout", "60", "--json"},
                        ctrlC.Watch(), std::chrono::seconds(20)));
    EXPECT_EQ(last_.status, 130);
    ASSERT_EQ(ctrlC.Pressed().size(), 2u) << last_.err;
    EXPECT_EQ(last_.err,
              "\nzubrel32-flash: interrupted (SIGINT): running sessions finish, none starts; a "
              "second signal closes them at once\n\nzubrel32-flash: closing every session\n");
    EXPECT_LT(SecondsBetween(ctrlC.Pressed()[1], last_.ended), 1.0);

    EXPECT_TRUE(LogSaysSoon(1, "the tool closed the stalled connection")) << Device(1).Log();
    EXPECT_TRUE(LogSaysSoon(2, "session 1: closed")) << Device(2).Log();
    for (int device = 1; device <= 2; ++device) {
        SCOPED_TRACE("dev" + std::to_string(device));
        const Events mine = EventsFor(events, Address(device));
        ASSERT_FALSE(mine.empty());
        const Json& result = mine.back();
        ASSERT_EQ(result["event"], "result") << last_.out;
        EXPECT_NE(result["outcome"], "succeeded");
        // A reason such as silence would mean that the session ended by itself and not through the
        // second press.
        EXPECT_FALSE(result.contains("reason")) << result.dump();
        EXPECT_FALSE(Device(device).HasPayload());
    }
}

TEST_F(FlashCommandLineTest, withoutATargetTheOneDeviceThatAnswersIsProgrammedWhereItAnswered) {
    // Not the default address: the device is programmed where it answered from.
    StartDevice(3);
    const std::vector<std::uint8_t> image = MakeImage(3000, 4);

    const Events events = JsonLines(Flash({"program", WriteImage("any.BIN", image), "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_TRUE(AnswerStartProgressResult(EventsFor(events, Address(3)))) << last_.out;
    EXPECT_EQ(Device(3).Payload(), ExpectedPayload(image));

    // Several: none is picked, and the operator is told what to give.
    StartDevice(4);
    const CapturedRun& several = Flash({"program", WriteImage("any.BIN", image)});
    EXPECT_EQ(several.status, 5);
    EXPECT_NE(several.err.find(Address(4)), std::string::npos) << several.err;
    EXPECT_NE(several.err.find("--target"), std::string::npos) << several.err;
    EXPECT_NE(several.err.find("--all"), std::string::npos) << several.err;
    EXPECT_EQ(Occurrences(Device(3).Log(), "connection from"), 1u);
    EXPECT_EQ(Device(4).Log().find("connection from"), std::string::npos);
}

TEST_F(FlashCommandLineTest, aTargetThatDidNotAnswerIsNeverContactedEvenWhenAnotherDeviceDid) {
    StartDevice(1);
    const std::string image = WriteImage("other.BIN", MakeImage(1040));

    const Events events = JsonLines(Flash({"program", image, "--target", Address(2), "--json"}));
    EXPECT_EQ(last_.status, 4);
    EXPECT_EQ(last_.err, "zubrel32-flash: " + Address(2) +
                             " did not answer; another unit did: " + Address(1) + " on eth0\n");
    const Events target = EventsFor(events, Address(2));
    // The answer of device 1 is no event of the target, so the target's result is the only one
    // left after filtering by address.
    ASSERT_EQ(target.size(), 1u) << last_.out;
    EXPECT_EQ(target[0]["outcome"], "no-device");
    EXPECT_EQ(Device(1).Log().find("connection from"), std::string::npos) << Device(1).Log();

    // Counting devices is not knowing them either.
    const CapturedRun& expected =
        Flash({"program", image, "--all", "--yes", "--expect-devices", "2", "--json"});
    EXPECT_EQ(expected.status, 5);
    EXPECT_NE(expected.err.find("1 device answered, 2 expected"), std::string::npos)
        << expected.err;
    EXPECT_EQ(Device(1).Log().find("connection from"), std::string::npos) << Device(1).Log();
}

// ip netns exec puts /etc/netns/NAME/hosts in place of /etc/hosts for the program it runs.
class NamespaceHosts {
public:
    NamespaceHosts(const std::string& netns, const std::string& lines)
        : folder_("/etc/netns/" + netns) {
        ::mkdir("/etc/netns", 0755);
        ::mkdir(folder_.c_str(), 0755);
        // A failure to make the folders or the file is not reported here; the name then does not
        // resolve, and the test that uses it fails on the exit status.
        std::FILE* file = std::fopen((folder_ + "/hosts").c_str(), "w");
        if (file != nullptr) {
            std::fputs(lines.c_str(), file);
            std::fclose(file);
        }
    }
    // The file goes before its folder, since rmdir removes only an empty one. The parent folder
    // /etc/netns stays, as it may serve other namespaces.
    ~NamespaceHosts() {
        std::remove((folder_ + "/hosts").c_str());
        ::rmdir(folder_.c_str());
    }
    NamespaceHosts(const NamespaceHosts&) = delete;
    NamespaceHosts& operator=(const NamespaceHosts&) = delete;

private:
    std::string folder_;
};

TEST_F(FlashCommandLineTest, targetsGivenAsNamesOrShortFormsAreMatchedAndProgrammedByTheirAddress) {
    StartDevice(1);
    StartDevice(2);
    StartDevice(3);
    const NamespaceHosts hosts(lan_->ToolNamespace(), Address(1) + " bench-unit-one\n");
    const std::vector<std::uint8_t> image = MakeImage(2000, 5);

    // 198.18.12 is 198.18.0.12, as the connect reads it.
    const Events events = JsonLines(Flash({"program", WriteImage("names.BIN", image), "--target",
                                           "bench-unit-one", "--target", "198.18.12", "--json"}));
    EXPECT_EQ(last_.status, 0) << last_.err;
    for (const int device : {1, 2}) {
        SCOPED_TRACE("dev" + std::to_string(device));
        const Events mine = EventsFor(events, Address(device));
        ASSERT_TRUE(AnswerStartProgressResult(mine)) << last_.out;
        EXPECT_EQ(mine.back()["outcome"], "succeeded");
        EXPECT_EQ(Device(device).Payload(), ExpectedPayload(image));
    }
    EXPECT_EQ(Device(3).Log().find("connection from"), std::string::npos) << Device(3).Log();
}

TEST_F(FlashCommandLineTest, twoUnitsAtOneAddressAreNeverContacted) {
    zubrel::e2e::LanLayout layout{2};
    layout.devicesAtFirstAddress = 1;
    NamespaceLan clash(kPrefix, layout);
    ASSERT_TRUE(clash.Ok()) << clash.Error();
    // Declared after the LAN and so destroyed before it, also when an assertion leaves the test
    // early. These units are not in the fixture's list, so TearDown neither stops them nor prints
    // their logs.
    std::vector<std::unique_ptr<SimulatedDevice>> units;
    for (int unit = 1; unit <= 2; ++unit) {
        units.push_back(std::make_unique<SimulatedDevice>(ZUBREL32_DEVICESIM, folder_->File(""),
                                                          "unit" + std::to_string(unit)));
        ASSERT_TRUE(units.back()->Start(clash.DeviceNamespace(unit), {}));
    }
    const std::string image = WriteImage("clash.BIN", MakeImage(1040));
    // Returns a copy, because the return type is deduced without a reference; `listed` therefore
    // stays valid through later runs. The arguments come by value so that the command can be put
    // in front of them.
    const auto flash = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {"ip", "netns", "exec", clash.ToolNamespace(), ZUBREL32_FLASH});
        last_ = CapturedRun::Of(arguments);
        return last_;
    };

    const CapturedRun listed = flash({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(Address(1) + "      eth0  (2 devices"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("2 devices\n"), std::string::npos) << listed.out;
    const Events answers = JsonLines(flash({"list", "--json"}));
    // The two units share one event, as they share the address, and the number of devices in it is
    // what tells of the clash.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["devices"], 2);

    // Naming the address, leaving it out, taking all devices and a dry run must all be refused:
    // none of these ways can tell the two units apart.
    for (const std::vector<std::string>& run :
         {std::vector<std::string>{"program", image, "--target", Address(1), "--json"},
          std::vector<std::string>{"program", image, "--json"},
          std::vector<std::string>{"program", image, "--all", "--yes", "--json"},
          std::vector<std::string>{"program", image, "--all", "--dry-run", "--json"}}) {
        SCOPED_TRACE(::testing::PrintToString(run));
        const CapturedRun refused = flash(run);
        EXPECT_EQ(refused.status, 5);
        EXPECT_NE(refused.err.find("address clash"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("one at a time"), std::string::npos) << refused.err;
    }
    const Events results = JsonLines(flash({"program", image, "--target", Address(1), "--json"}));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back()["outcome"], "multiple-devices");
    for (const auto& unit : units) {
        EXPECT_EQ(unit->Log().find("connection from"), std::string::npos) << unit->Log();
        unit->Forget();
    }
}

TEST_F(FlashCommandLineTest, aReportThatCannotBeWrittenLetsEverySessionFinishAndExitsSix) {
    StartDevice(1, {"--delay-ms", "5"});
    StartDevice(2, {"--delay-ms", "5"});
    const std::vector<std::uint8_t> image = MakeImage(5000, 9);
    const std::string path = WriteImage("full.BIN", image);

    // The word "sh" after the script becomes $0, so "$@" begins with ip. The exec replaces the
    // shell, and the status is then that of the command. The redirection leaves last_.out empty,
    // which is why the payloads serve as proof here.
    last_ = CapturedRun::Of({"sh", "-c", "exec \"$@\" > /dev/full", "sh", "ip", "netns", "exec",
                             lan_->ToolNamespace(), ZUBREL32_FLASH, "program", path, "--target",
                             Address(1), "--target", Address(2), "--json"});
    EXPECT_EQ(last_.status, 6);
    EXPECT_NE(last_.err.find("could not be written"), std::string::npos) << last_.err;
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(image));
    EXPECT_EQ(Device(2).Payload(), ExpectedPayload(image));
}

TEST_F(FlashCommandLineTest, everyCommandExitsSixWhenStandardOutputCannotBeWritten) {
    StartDevice(1);
    const std::string image = WriteImage("out.BIN", MakeImage(1040));
    const std::string err = folder_->File("dead-output.err");
    struct Case {
        std::vector<std::string> arguments;
        DeadOutput dead;
        const char* message;
    };
    // The inspect command is run in the tool host like the others although it is given no target.
    // One case programs a device, so the payload checked at the end comes from that run.
    const std::vector<Case> cases = {
        {{"list"}, DeadOutput::ClosedPipe, "the list could not be written"},
        {{"list", "--json"}, DeadOutput::FullDisk, "the list could not be written"},
        {{"list"}, DeadOutput::Closed, "the list could not be written"},
        {{"inspect", image}, DeadOutput::ClosedPipe, "the report could not be written"},
        {{"inspect", image, "--json"}, DeadOutput::FullDisk, "the report could not be written"},
        {{"inspect", image, "--json"}, DeadOutput::Closed, "the report could not be written"},
        {{"program", image, "--target", Address(1)},
         DeadOutput::ClosedPipe,
         "the report could not be written"},
    };
    for (const Case& run : cases) {
        SCOPED_TRACE(::testing::PrintToString(run.arguments) + " into " +
                     (run.dead == DeadOutput::ClosedPipe ? "a closed pipe"
                      : run.dead == DeadOutput::FullDisk ? "a full disk"
                                                         : "nothing"));
        std::vector<std::string> argv = {"ip", "netns", "exec", lan_->ToolNamespace(),
                                         ZUBREL32_FLASH};
        argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
        // With the closed pipe, 6 also shows that SIGPIPE did not end the program, which would
        // have given 141.
        EXPECT_EQ(RunWithDeadOutput(argv, run.dead, err), 6);
        std::ifstream errFile(err);
        // The extra parentheses around the first iterator keep the line from being read as the
        // declaration of a function.
        const std::string said((std::istreambuf_iterator<char>(errFile)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(said.find(run.message), std::string::npos) << said;
    }
    // The session ran to its end all the same.
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(MakeImage(1040)));
}

TEST_F(FlashCommandLineTest, ctrlCAtTheQuestionBeforeAllExits130AndAYesGoesOn) {
    StartDevice(1);
    // The test holds the master side of a pseudo-terminal and the program gets the other side as
    // its standard input, so that it finds a terminal to ask on. O_NOCTTY keeps it from becoming
    // the controlling terminal of the test. Access must be granted and unlocked before the other
    // side can be opened.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // The name lies in a static buffer that a later call may overwrite, so it is copied into a
    // string.
    const std::string input = ::ptsname(terminal);
    bool asked = false;
    const CapturedRun::Watch atTheQuestion = [&](const CapturedRun& soFar, pid_t pid) {
        // The watch sees all of standard error each time, and the question stays in it. The flag
        // makes sure that the signal is sent once; it also proves afterwards that the question was
        // put at all.
        if (!asked && soFar.err.find("Program all of them?") != std::string::npos) {
            asked = true;
            ::kill(pid, SIGINT);
        }
    };
    last_ = CapturedRun::Of({"ip", "netns", "exec", lan_->ToolNamespace(), ZUBREL32_FLASH,
                             "program", WriteImage("ask.BIN", MakeImage(1040)), "--all", "--json"},
                            std::chrono::seconds(20), atTheQuestion, input);
    EXPECT_TRUE(asked) << last_.err;
    EXPECT_EQ(last_.status, 130) << last_.err;
    EXPECT_EQ(Device(1).Log().find("connection from"), std::string::npos) << Device(1).Log();

    // The same question answered "y" goes on.
    asked = false;
    const CapturedRun::Watch answerYes = [&](const CapturedRun& soFar, pid_t /*pid*/) {
        if (!asked && soFar.err.find("Program all of them?") != std::string::npos) {
            asked = true;
            // What is written to the master side arrives as if typed, and the newline completes
            // the line the program waits for. The master stays open until this second run is over,
            // since closing it would hang up the program's terminal.
            EXPECT_EQ(::write(terminal, "y\n", 2), 2);
        }
    };
    const std::vector<std::uint8_t> image = MakeImage(1040, 2);
    last_ = CapturedRun::Of({"ip", "netns", "exec", lan_->ToolNamespace(), ZUBREL32_FLASH,
                             "program", WriteImage("yes.BIN", image), "--all", "--json"},
                            std::chrono::seconds(20), answerYes, input);
    ::close(terminal);
    EXPECT_EQ(last_.status, 0) << last_.err;
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(image));
}

TEST_F(FlashCommandLineTest, sigtermLetsTheRunningSessionFinishAndExits143) {
    const std::vector<std::uint8_t> image = MakeImage(10000, 6);
    StartDevice(1, {"--delay-ms", "25"});
    CtrlC term(
        "start", false, [] { return true; }, SIGTERM);

    const Events events = JsonLines(
        Flash({"program", WriteImage("term.BIN", image), "--target", Address(1), "--json"},
              term.Watch(), std::chrono::seconds(20)));
    // 128 + 15, the number of SIGTERM, where Ctrl+C gives 130. The session still ends with
    // success, so the status tells how the run was stopped and the events tell what became of the
    // device.
    EXPECT_EQ(last_.status, 143);
    ASSERT_EQ(term.Pressed().size(), 1u);
    // Asked to stop by a service manager, which has no Ctrl+C to press again.
    EXPECT_EQ(last_.err,
              "\nzubrel32-flash: asked to stop (SIGTERM): running sessions finish, none starts; a "
              "second signal closes them at once\n");
    EXPECT_EQ(EventsFor(events, Address(1)).back()["outcome"], "succeeded");
    EXPECT_EQ(Device(1).Payload(), ExpectedPayload(image));
}

}  // namespace
