// `program`: the Program command's sequence with the command line's rule for which devices to
// program, then every chosen device at the same time, each session on a thread of its own.
// The login password goes only to an address that answered the probe, and only when exactly
// one device answered from it.
#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "cli/ParallelSessions.h"
#include "cli/ReportingWindow.h"
#include "cli/Terminal.h"
#include "devicelink/FlashSession.h"
#include "devicelink/Ipv4Address.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"
#include "SystemSockets.h"

namespace zubrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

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

bool EverySucceeded(const std::vector<DeviceResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const DeviceResult& r) {
        return r.end.outcome == ProgramOutcome::Succeeded;
    });
}

std::string DeviceList(const std::vector<AnsweringDevice>& devices) {
    std::string list;
    for (const AnsweringDevice& device : devices) {
        list += "  " + device.address + "  " +
                (device.interfaceName.empty() ? "-" : device.interfaceName) +
                (device.devices > 1 ? "  (" + std::to_string(device.devices) + " devices)" : "") +
                "\n";
    }
    return list;
}

void ComplainOfClash(const std::string& address, int devices) {
    Complain(std::to_string(devices) + " devices answered from " + address +
             " (an address clash): not contacted; connect them one at a time and give each "
             "its own address");
}

// Asks on the terminal before flashing every device that answered.
bool ConfirmedOnTerminal(const std::vector<AnsweringDevice>& devices) {
    std::fprintf(stderr, "These devices answered:\n%sProgram all of them? [y/N] ",
                 DeviceList(devices).c_str());
    std::fflush(stderr);
    const std::optional<std::string> answer = ReadLineUnlessInterrupted();
    return answer && (*answer == "y" || *answer == "Y" || *answer == "yes");
}

// One run of `program`: which devices it picks, their sessions, and what it exits with.
class ProgramRun {
public:
    ProgramRun(const ProgramOptions& options, std::vector<std::string> resolvedTargets,
               const image::ImageState& image, std::string sha256,
               const DeviceLinkSettings& settings, Report& report)
        : options_(options),
          targets_(std::move(resolvedTargets)),
          image_(image),
          sha256_(std::move(sha256)),
          settings_(settings),
          report_(report) {}

    // Picks the devices to program from those that answered; a device that is not picked is
    // never contacted.
    Selection Choose(const Discovered& found, const std::string& discoveryStatus) {
        for (const AnsweringDevice& device : found.answering) report_.Answer(device);
        if (found.answering.empty() && !discoveryStatus.empty()) {
            Complain("discovery failed: " + discoveryStatus);
        }
        if (Interrupt::Requested()) return {ProgramOutcome::NoDevice, {}};
        if (options_.expectDevices && found.count != *options_.expectDevices) {
            Complain(std::to_string(found.count) + " device" + (found.count == 1 ? "" : "s") +
                     " answered, " + std::to_string(*options_.expectDevices) +
                     " expected: nothing was programmed");
            exitStatus_ = kExitNoPick;
            return {ProgramOutcome::MultipleDevices, {}};
        }
        if (!targets_.empty()) return ChooseTargets(found);
        if (options_.all) return ChooseAll(found);
        return ChooseTheOneDevice(found);
    }

    void Program(const std::vector<std::string>& addresses, const std::string& password) {
        std::vector<DeviceResult> results(addresses.size());
        RunAtOnce(
            addresses.size(),
            [&](std::size_t i) { results[i] = RunSession(addresses[i], password); },
            [&](std::size_t i, const std::string& why) {
                Complain(addresses[i] + ": no session could be started (" + why + ")");
                results[i] = {addresses[i], {ProgramOutcome::SocketError, false}, 0};
                report_.Result(results[i]);
            });
        programmed_ = true;
        results_.insert(results_.begin(), results.begin(), results.end());
    }

    // A dry run ends here: each chosen device is named with the interface it answered on.
    void WouldProgram(const std::vector<std::string>& addresses,
                      const std::vector<AnsweringDevice>& answering) {
        for (const std::string& address : addresses) {
            const auto device = std::find_if(
                answering.begin(), answering.end(),
                [&](const AnsweringDevice& candidate) { return candidate.address == address; });
            report_.WouldProgram(address, device == answering.end() ? "" : device->interfaceName);
        }
        programmed_ = true;
    }

    // The exit status once the sequence has ended.
    int Finish(const SequenceEnd& end, const ImageFacts& facts, const std::string& passwordSource) {
        if (end.stop == SequenceStop::Refused &&
            *end.refusal == ProgramOutcome::NoValidImage) {
            Complain(options_.image + ": " + facts.text);
            return kExitBadImage;
        }
        if (end.stop == SequenceStop::Refused &&
            *end.refusal == ProgramOutcome::PasswordSettingError) {
            Complain(std::string(status::kPasswordSettingError) + " " + passwordSource +
                     " cannot be used: a password file must be a regular file that only its "
                     "owner may read, and the password at most 125 bytes on one line");
            return kExitUsage;
        }
        if (!options_.dryRun) report_.Summary(results_);
        int status = exitStatus_;
        if (programmed_) {
            const bool allPicked = std::all_of(results_.begin(), results_.end(), [](const auto& r) {
                return r.end.outcome != ProgramOutcome::NoDevice &&
                       r.end.outcome != ProgramOutcome::MultipleDevices;
            });
            status = EverySucceeded(results_) && allPicked ? kExitSucceeded : kExitSomeFailed;
        }
        if (Interrupt::Requested()) return Interrupt::ExitStatus();
        if (report_.WriteFailed()) {
            Complain("the report could not be written to standard output; every session ran "
                     "to its end, and the exit status would have been " +
                     std::to_string(status));
            return kExitReportLost;
        }
        return status;
    }

private:
    Selection ChooseTargets(const Discovered& found) {
        Selection selection;
        bool clash = false;
        for (const std::string& address : targets_) {
            const int devices = DevicesAnsweringFrom(found.answering, address);
            if (devices == 1) {
                selection.addresses.push_back(address);
                continue;
            }
            const ProgramOutcome outcome =
                devices == 0 ? ProgramOutcome::NoDevice : ProgramOutcome::MultipleDevices;
            if (devices > 1) {
                ComplainOfClash(address, devices);
                clash = true;
            }
            results_.push_back({address, {outcome, false}, 0});
            report_.Result(results_.back());
        }
        if (selection.addresses.empty()) {
            exitStatus_ = clash ? kExitNoPick : kExitNoDevice;
            selection.refusal = clash ? ProgramOutcome::MultipleDevices : ProgramOutcome::NoDevice;
        }
        return selection;
    }

    Selection ChooseAll(const Discovered& found) {
        Selection selection;
        for (const AnsweringDevice& device : found.answering) {
            if (device.devices == 1) {
                selection.addresses.push_back(device.address);
                continue;
            }
            ComplainOfClash(device.address, device.devices);
            results_.push_back({device.address, {ProgramOutcome::MultipleDevices, false}, 0});
            report_.Result(results_.back());
        }
        if (selection.addresses.empty()) {
            if (found.answering.empty()) Complain(status::kNoDevice);
            exitStatus_ = found.answering.empty() ? kExitNoDevice : kExitNoPick;
            selection.refusal = found.answering.empty() ? ProgramOutcome::NoDevice
                                                        : ProgramOutcome::MultipleDevices;
            return selection;
        }
        if (!options_.yes && !options_.dryRun && !ConfirmedOnTerminal(found.answering)) {
            if (!Interrupt::Requested()) Complain("not confirmed; nothing was programmed");
            exitStatus_ = kExitSomeFailed;
            return {ProgramOutcome::NoDevice, {}};
        }
        return selection;
    }

    // No target and no --all: the one device that answered, at the address it answered from.
    Selection ChooseTheOneDevice(const Discovered& found) {
        if (found.count == 1) return {std::nullopt, {found.answering.front().address}};
        if (found.count == 0) {
            Complain(status::kNoDevice);
            exitStatus_ = kExitNoDevice;
            return {ProgramOutcome::NoDevice, {}};
        }
        Complain(std::to_string(found.count) + " devices answered:\n" +
                 DeviceList(found.answering) +
                 "name the one to program with --target ADDRESS, or give --all to program "
                 "every one");
        for (const AnsweringDevice& device : found.answering) {
            if (device.devices > 1) ComplainOfClash(device.address, device.devices);
        }
        exitStatus_ = kExitNoPick;
        return {ProgramOutcome::MultipleDevices, {}};
    }

    DeviceResult RunSession(const std::string& address, const std::string& password) {
        SystemStreamSocket socket;
        // A second Ctrl+C ends every wait of this session at once.
        socket.SetWaitHook([&socket] {
            if (Interrupt::Immediate()) socket.Close();
        });
        ReportingWindow window(&report_, address, image_.PayloadLength());
        report_.Start(address, image_.PayloadLength(), sha256_);
        const Clock::time_point started = Clock::now();
        const ProgramEnd end = RunFlashSession(socket, window, image_, address, password, settings_);
        DeviceResult result{address, end,
                            std::chrono::duration<double>(Clock::now() - started).count()};
        report_.Result(result);
        return result;
    }

    const ProgramOptions& options_;
    const std::vector<std::string> targets_;
    const image::ImageState& image_;
    const std::string sha256_;
    const DeviceLinkSettings& settings_;
    Report& report_;
    std::vector<DeviceResult> results_;  // the sessions' first, then those not programmed
    bool programmed_ = false;
    int exitStatus_ = kExitSomeFailed;
};

}  // namespace

int RunProgram(const ProgramOptions& options) {
    Interrupt::Install();

    // Everything that can be checked is checked before anything goes on the network.
    image::ImageState image;
    const ImageFacts facts = LoadImage(options.image, image);
    LoginPasswordReading password;
    if (options.passwordFile) {
        password = {ReadPasswordFile(*options.passwordFile),
                    "the password file " + *options.passwordFile + " (--password-file)"};
    } else {
        password = ReadLoginPasswordSetting();
    }
    SystemDatagramSocket socket;
    if (const std::string problem = InterfaceProblem(socket, options.interfaceName);
        !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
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
    const AwaitedAddresses awaited{resolved};
    const std::unique_ptr<Report> report = ReportFor(options.json);
    ProgramRun run(options, resolved, image, facts.sha256, settings, *report);
    ReportingWindow discoveryWindow(nullptr, {}, 0);
    std::vector<AnsweringDevice> answering;
    // A dry run has no login to pause for and opens no session.
    const LoginPause noPause = [](std::chrono::milliseconds) { return !Interrupt::Requested(); };
    const SequenceEnd end = RunProgramSequence({
        discoveryWindow,
        image,
        password.password,
        socket,
        settings,
        resolved.empty() ? nullptr : &awaited,
        [&](const Discovered& found) {
            answering = found.answering;
            return run.Choose(found, discoveryWindow.LastStatus());
        },
        options.dryRun ? noPause : LoginPause(PauseUnlessInterrupted),
        [&](const std::vector<std::string>& addresses, const std::string& checked) {
            if (options.dryRun) {
                run.WouldProgram(addresses, answering);
            } else {
                run.Program(addresses, checked);
            }
        },
    });
    return run.Finish(end, facts, password.source);
}

}  // namespace zubrel::cli
