// `program`: the Program command's sequence with the command line's rule for which devices to
// program, then every chosen device at the same time, each session on a thread of its own.
// The login password goes only to a unit that answered the probe, alone at its address on its
// LAN, and through the port it answered through.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "cli/NextSteps.h"
#include "cli/ParallelSessions.h"
#include "cli/ReportingWindow.h"
#include "cli/Terminal.h"
#include "cli/UnitChoice.h"
#include "devicelink/FlashSession.h"
#include "devicelink/Ipv4Address.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"
#include "platform/RecordLock.h"
#include "SystemSockets.h"

namespace zubrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm* utc = std::gmtime(&now)) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    }
    return text;
}

// The login pause, cut short by Ctrl+C: then no session starts.
bool PauseUnlessInterrupted(std::chrono::milliseconds pause) {
    const Clock::time_point until = Clock::now() + pause;
    while (Clock::now() < until) {
        if (Interrupt::Requested()) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
    }
    return !Interrupt::Requested();
}

std::string UnitList(const std::vector<AnsweringDevice>& units) {
    std::string list;
    for (const AnsweringDevice& unit : units) {
        list += "  " + unit.address + "  " +
                (unit.interfaceName.empty() ? "-" : InterfacesOf(unit)) +
                (unit.mac.empty() ? "" : "  " + unit.mac) + "\n";
    }
    return list;
}

// Asks on the terminal before flashing every unit that answered.
bool ConfirmedOnTerminal(const std::vector<AnsweringDevice>& units) {
    std::fprintf(stderr, "zubrel32-flash: these devices answered:\n%sProgram all of them? [y/N] ",
                 UnitList(units).c_str());
    std::fflush(stderr);
    const std::optional<std::string> answer = ReadLineUnlessInterrupted();
    return answer && IsConfirmation(*answer);
}

// One run of `program`: which units it picks, their sessions, and what it exits with.
class ProgramRun {
public:
    ProgramRun(const ProgramOptions& options, std::vector<std::string> resolvedTargets,
               const image::ImageState& image, std::string sha256,
               const DeviceLinkSettings& settings, std::vector<BroadcastInterface> probed,
               Report& report)
        : options_(options),
          rules_{std::move(resolvedTargets), options.all, options.expectDevices},
          image_(image),
          sha256_(std::move(sha256)),
          settings_(settings),
          probed_(std::move(probed)),
          report_(report) {}

    // Picks the units to program from those that answered; a unit that is not picked is never
    // contacted.
    Selection Choose(const Discovered& found, const std::string& discoveryStatus) {
        for (const AnsweringDevice& unit : found.answering) report_.Answer(unit);
        if (found.answering.empty() && !discoveryStatus.empty()) {
            Complain("discovery failed: " + discoveryStatus);
        }
        if (Interrupt::Requested()) return {ProgramOutcome::NoDevice, {}};
        const UnitChoice choice = ChooseUnits(rules_, found);
        for (const std::string& complaint : choice.complaints) Complain(complaint);
        for (const Passed& passed : choice.passed) {
            results_.push_back({NameOf(passed.unit), {passed.outcome, false}, 0});
            report_.Result(results_.back());
        }
        const bool targetUnanswered = std::any_of(
            choice.passed.begin(), choice.passed.end(),
            [](const Passed& passed) { return passed.outcome == ProgramOutcome::NoDevice; });
        if (found.answering.empty() || targetUnanswered) {
            if (const std::string others = OthersThatAnswered(rules_.targets, found);
                !others.empty()) {
                Complain(others);
            } else if (discoveryStatus.empty() || !found.answering.empty()) {
                Complain(WhereTheProbeLooked(probed_));
            }
        }
        if (choice.units.empty()) {
            choiceStatus_ = choice.exitStatus;
            return {choice.refusal, {}};
        }
        if (rules_.all && !options_.yes && !options_.dryRun && !ConfirmedOnTerminal(choice.units)) {
            if (!Interrupt::Requested()) Complain("not confirmed; nothing was programmed");
            choiceStatus_ = kExitSomeFailed;
            return {ProgramOutcome::NoDevice, {}};
        }
        return {std::nullopt, choice.units};
    }

    void Program(const std::vector<AnsweringDevice>& units, const std::string& password) {
        std::vector<DeviceResult> results(units.size());
        RunAtOnce(
            units.size(), [&](std::size_t i) { results[i] = RunSession(units[i], password); },
            [&](std::size_t i, const std::string& why) {
                Complain(NameOf(units[i]).Label() + ": no session could be started (" + why + ")");
                results[i] = {NameOf(units[i]), {ProgramOutcome::SocketError, false}, 0};
                report_.Result(results[i]);
            });
        programmed_ = true;
        results_.insert(results_.begin(), results.begin(), results.end());
    }

    // A dry run ends here: each chosen unit is named as its session would be.
    void WouldProgram(const std::vector<AnsweringDevice>& units) {
        for (const AnsweringDevice& unit : units) report_.WouldProgram(NameOf(unit));
        programmed_ = true;
    }

    // The exit status once the sequence has ended.
    int Finish(const SequenceEnd& end, const ImageFacts& facts,
               const LoginPasswordReading& password) {
        RunFacts run;
        if (end.stop == SequenceStop::Refused) run.refused = end.refusal;
        if (run.refused == ProgramOutcome::NoValidImage) {
            Complain(options_.image + ": " + image::TextWithReason(facts));
            return ProgramExitStatus(run);
        }
        if (run.refused == ProgramOutcome::PasswordSettingError) {
            Complain(std::string(status::kPasswordSettingError) + " " +
                     PasswordSettingProblem(password));
            return ProgramExitStatus(run);
        }
        if (!options_.dryRun) report_.Summary(results_);
        if (std::any_of(results_.begin(), results_.end(), [](const DeviceResult& result) {
                return result.end.outcome == ProgramOutcome::LoginError;
            })) {
            const char* home = std::getenv("HOME");
            Complain(
                RefusedPasswordNote(password, UserPasswordFilePath(), home != nullptr ? home : ""));
        }
        run.choiceStatus = choiceStatus_;
        run.programmed = programmed_;
        for (const DeviceResult& result : results_) run.outcomes.push_back(result.end.outcome);
        if (Interrupt::Requested()) run.interruptStatus = Interrupt::ExitStatus();
        run.reportLost = report_.WriteFailed();
        const int status = ProgramExitStatus(run);
        if (status == kExitReportLost) {
            run.reportLost = false;
            Complain(
                "the report could not be written to standard output; every session ran "
                "to its end, and the exit status would have been " +
                std::to_string(ProgramExitStatus(run)));
        }
        return status;
    }

private:
    DeviceResult RunSession(const AnsweringDevice& unit, const std::string& password) {
        SystemStreamSocket socket;
        // A second Ctrl+C ends every wait of this session at once.
        socket.SetWaitHook([&socket] {
            if (Interrupt::Immediate()) socket.Close();
        });
        const UnitName name = NameOf(unit);
        ReportingWindow window(&report_, name, image_.PayloadLength());
        report_.Start(name, image_.PayloadLength(), sha256_);
        const Clock::time_point started = Clock::now();
        const ProgramEnd end = RunFlashSession(socket, window, image_, unit.address, password,
                                               settings_, unit.sessionThrough);
        DeviceResult result{name, end,
                            std::chrono::duration<double>(Clock::now() - started).count()};
        report_.Result(result);
        return result;
    }

    const ProgramOptions& options_;
    const ChoiceRules rules_;
    const image::ImageState& image_;
    const std::string sha256_;
    const DeviceLinkSettings& settings_;
    const std::vector<BroadcastInterface> probed_;
    Report& report_;
    std::vector<DeviceResult> results_;  // the sessions' first, then those not programmed
    bool programmed_ = false;
    int choiceStatus_ = kExitSomeFailed;
};

// The record of a real run, locked for it and opened to append; a dry run only checks that no
// run is writing it. Returns kExitBusy when another run holds it, kExitUsage when it cannot be
// written, having said why.
int TakeRecord(const ProgramOptions& options, std::unique_ptr<platform::RecordLock>& lock,
               std::unique_ptr<std::FILE, int (*)(std::FILE*)>& record) {
    const std::string busy = "the record " + options.record + " is being written by another run (";
    if (options.dryRun) {
        const std::string holder = platform::RecordLock::Holder(options.record);
        if (holder.empty()) return kExitSucceeded;
        Complain(busy + holder + "); a real run now would be refused");
        return kExitBusy;
    }
    platform::LockRefusal refusal;
    lock = platform::RecordLock::Take(
        options.record, "zubrel32-flash program " + options.image + ", started " + UtcNow(),
        refusal);
    if (!lock && refusal.heldByAnother) {
        Complain(busy + refusal.text + "); nothing was sent: wait for it to end");
        return kExitBusy;
    }
    if (!lock) {
        Complain("cannot write the record " + options.record + ": " + refusal.text +
                 "; nothing was sent");
        return kExitUsage;
    }
    record.reset(std::fopen(options.record.c_str(), "a"));
    if (!record) {
        Complain("cannot append to the record " + options.record + "; nothing was sent");
        return kExitUsage;
    }
    return kExitSucceeded;
}

}  // namespace

int RunProgram(const ProgramOptions& options) {
    Interrupt::Install();

    // Everything that can be checked is checked before anything goes on the network.
    image::ImageState image;
    const ImageFacts facts = image::LoadImageFile(options.image, image);
    if (facts.cutShort) {
        Complain(options.image + ": " + facts.text);
        return kExitBadImage;
    }
    const LoginPasswordReading password = ReadPasswordFor(options.passwordFile);
    SystemDatagramSocket socket;
    if (const std::string problem = InterfaceProblem(socket, options.interfaceName);
        !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
    NoteReversePathFilters(socket, options.interfaceName);
    if (options.all && !options.yes && !options.dryRun && !StandardInputIsTerminal()) {
        Complain(
            "--all programs every device that answers: without a terminal to confirm on, "
            "give --yes");
        return kExitUsage;
    }
    // Each name is resolved once: the match with the answers and the connect use that address.
    std::vector<std::string> resolved;
    for (const std::string& target : options.targets) {
        const std::optional<std::string> address = ResolveIpv4(target);
        if (!address) {
            Complain("target \"" + target +
                     "\" is neither an IPv4 address nor a name that resolves");
            return kExitUsage;
        }
        if (std::find(resolved.begin(), resolved.end(), *address) != resolved.end()) {
            Complain("target \"" + target + "\" names a device given already");
            return kExitUsage;
        }
        resolved.push_back(*address);
    }

    DeviceLinkSettings settings;
    settings.probeInterface = options.interfaceName;
    settings.sessionSilenceLimit =
        std::chrono::milliseconds(static_cast<std::int64_t>(options.timeoutSeconds * 1000));
    std::unique_ptr<platform::RecordLock> recordLock;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record(nullptr, &std::fclose);
    if (!options.record.empty()) {
        if (const int busy = TakeRecord(options, recordLock, record); busy != kExitSucceeded) {
            return busy;
        }
    }
    const std::unique_ptr<Report> report =
        record ? MakeJsonLinesReport(record.get()) : ReportFor(options.json);
    // Each run's lines in a record start with the image it sends: its path, its digest, and
    // how many of the file's bytes (padding) no block reaches; elsewhere the image is told
    // when some of its bytes are not sent.
    if (record || facts.unsent > 0) report->Image(facts);
    ProgramRun run(options, resolved, image, facts.sha256, settings,
                   ProbedInterfaces(socket, options.interfaceName), *report);
    ReportingWindow discoveryWindow(nullptr, {}, 0);
    // A dry run has no login to pause for and opens no session.
    const LoginPause noPause = [](std::chrono::milliseconds) { return !Interrupt::Requested(); };
    const SequenceEnd end = RunProgramSequence({
        discoveryWindow,
        image,
        password.password,
        socket,
        settings,
        [&](const Discovered& found) { return run.Choose(found, discoveryWindow.LastStatus()); },
        options.dryRun ? noPause : LoginPause(PauseUnlessInterrupted),
        [&](const std::vector<AnsweringDevice>& units, const std::string& checked) {
            if (options.dryRun) {
                run.WouldProgram(units);
            } else {
                run.Program(units, checked);
            }
        },
    });
    return run.Finish(end, facts, password);
}

}  // namespace zubrel::cli
