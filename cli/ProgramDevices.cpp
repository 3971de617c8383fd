// `program`: the window's Program command for one target, or one probe and then every chosen
// device at the same time, each session on a thread of its own.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "cli/CommandSupport.h"
#include "cli/Commands.h"
#include "cli/DeviceWindow.h"
#include "cli/ExitStatus.h"
#include "cli/Interrupt.h"
#include "cli/Terminal.h"
#include "devicelink/SystemSockets.h"
#include "devicelink/FlashSession.h"
#include "devicelink/Ipv4Address.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/ProgramCommand.h"
#include "devicelink/StatusTexts.h"

namespace zubrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDefaultTarget[] = "192.168.1.111";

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

// Every device's whole session at the same time; the results in the order given.
std::vector<DeviceResult> ProgramEach(const std::vector<std::string>& addresses,
                                      const image::ImageState& image, const std::string& password,
                                      const DeviceLinkSettings& settings, Report& report) {
    std::vector<DeviceResult> results(addresses.size());
    std::vector<std::thread> sessions;
    sessions.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        sessions.emplace_back([&, i] {
            const std::string& address = addresses[i];
            SystemStreamSocket socket;
            // A second Ctrl+C ends every wait of this session at once.
            socket.SetWaitHook([&socket] {
                if (Interrupt::Immediate()) socket.Close();
            });
            DeviceWindow window(&report, address, image.PayloadLength());
            report.Start(address, image.PayloadLength());
            const Clock::time_point started = Clock::now();
            const ProgramEnd end =
                RunFlashSession(socket, window, image, address, password, settings);
            results[i] = {address, end,
                          std::chrono::duration<double>(Clock::now() - started).count()};
            report.Result(results[i]);
        });
    }
    for (std::thread& session : sessions) session.join();
    return results;
}

bool EverySucceeded(const std::vector<DeviceResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const DeviceResult& r) {
        return r.end.outcome == ProgramOutcome::Succeeded;
    });
}

// Asks on the terminal before flashing every device that answered.
bool ConfirmedOnTerminal(const std::vector<AnsweringDevice>& devices) {
    std::fprintf(stderr, "These %zu devices answered:\n", devices.size());
    for (const AnsweringDevice& device : devices) {
        std::fprintf(stderr, "  %-15s  %s\n", device.address.c_str(), device.interfaceName.c_str());
    }
    std::fprintf(stderr, "Program all of them? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// One target, no --all: exactly the window's Program command with that address.
int ProgramOneTarget(const std::string& target, const image::ImageState& image,
                     const std::string& password, const DeviceLinkSettings& settings,
                     Report& report) {
    SystemDatagramSocket socket;
    DeviceWindow discoveryWindow(nullptr, {}, 0);
    const TargetChoice choice = ChooseTarget(socket, discoveryWindow, settings, target);
    for (const AnsweringDevice& device : choice.answering) report.Answer(device);
    if (choice.refusal) {
        if (choice.answering.empty() && discoveryWindow.LastStatus() != status::kNoDevice) {
            Complain("discovery failed");
        }
        const DeviceResult refused{target, {*choice.refusal, false}, 0};
        report.Result(refused);
        report.Summary({refused});
        return *choice.refusal == ProgramOutcome::NoDevice ? kExitNoDevice : kExitNoPick;
    }
    if (!PauseUnlessInterrupted(settings.loginPause)) return kExitInterrupted;
    const std::vector<DeviceResult> results =
        ProgramEach({target}, image, password, settings, report);
    report.Summary(results);
    if (Interrupt::Requested()) return kExitInterrupted;
    return EverySucceeded(results) ? kExitSucceeded : kExitSomeFailed;
}

// Several targets or --all: one probe, then every chosen device at once. A target that did not
// answer is never contacted. `addresses` holds each target's IPv4 address, in the same order.
int ProgramSeveral(const ProgramOptions& options, const std::vector<std::string>& addresses,
                   const image::ImageState& image, const std::string& password,
                   const DeviceLinkSettings& settings, Report& report) {
    SystemDatagramSocket socket;
    DeviceWindow discoveryWindow(nullptr, {}, 0);
    std::vector<AnsweringDevice> answering;
    DetectDevices(socket, discoveryWindow, settings, &answering);
    for (const AnsweringDevice& device : answering) report.Answer(device);
    if (Interrupt::Requested()) return kExitInterrupted;

    std::vector<std::string> chosen;
    std::vector<DeviceResult> missing;
    if (options.all) {
        for (const AnsweringDevice& device : answering) chosen.push_back(device.address);
        if (!chosen.empty() && !options.yes && !ConfirmedOnTerminal(answering)) {
            Complain("not confirmed; nothing was programmed");
            return kExitSomeFailed;
        }
    } else {
        for (std::size_t i = 0; i < options.targets.size(); ++i) {
            const std::string& target = options.targets[i];
            const bool answered = std::any_of(
                answering.begin(), answering.end(),
                [&](const AnsweringDevice& device) { return device.address == addresses[i]; });
            if (answered) {
                chosen.push_back(target);
            } else {
                missing.push_back({target, {ProgramOutcome::NoDevice, false}, 0});
                report.Result(missing.back());
            }
        }
    }
    if (chosen.empty()) {
        if (options.all) Complain(status::kNoDevice);
        report.Summary(missing);
        return kExitNoDevice;
    }
    if (!PauseUnlessInterrupted(settings.loginPause)) return kExitInterrupted;

    std::vector<DeviceResult> results = ProgramEach(chosen, image, password, settings, report);
    const bool succeeded = EverySucceeded(results) && missing.empty();
    results.insert(results.end(), missing.begin(), missing.end());
    report.Summary(results);
    if (Interrupt::Requested()) return kExitInterrupted;
    return succeeded ? kExitSucceeded : kExitSomeFailed;
}

}  // namespace

int RunProgram(const ProgramOptions& options) {
    Interrupt::Install();

    // Everything that can be checked is checked before anything goes on the network.
    image::ImageState image;
    const ImageFacts facts = LoadImage(options.image, image);
    if (!facts.programmable) {
        Complain(options.image + ": " + facts.text);
        return kExitBadImage;
    }
    const std::optional<std::string> password =
        options.passwordFile ? ReadPasswordFile(*options.passwordFile) : LoginPasswordSetting();
    if (!password || !IsUsableLoginPassword(*password)) {
        Complain(std::string(status::kPasswordSettingError) +
                 " (a password file must be a regular file that only its owner may read, "
                 "and its first line at most 125 bytes)");
        return kExitUsage;
    }
    SystemDatagramSocket probeSocket;
    if (const std::string problem = InterfaceProblem(probeSocket, options.interfaceName);
        !problem.empty()) {
        Complain(problem);
        return kExitUsage;
    }
    if (options.all && !options.yes && !StandardInputIsTerminal()) {
        Complain(
            "--all programs every device that answers: without a terminal to confirm on, "
            "give --yes");
        return kExitUsage;
    }
    std::vector<std::string> targets = options.targets;
    if (targets.empty() && !options.all) targets.emplace_back(kDefaultTarget);
    std::vector<std::string> resolved;
    for (const std::string& target : targets) {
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
    const std::unique_ptr<Report> report = ReportFor(options.json);
    if (targets.size() == 1 && !options.all) {
        return ProgramOneTarget(targets.front(), image, *password, settings, *report);
    }
    return ProgramSeveral(options, resolved, image, *password, settings, *report);
}

}  // namespace zubrel::cli
