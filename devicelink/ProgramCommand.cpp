// The Program command: refuse what cannot be sent, find the device, log in to it and stream the
// payload block by block, telling the operator how it went.
#include "devicelink/ProgramCommand.h"

#include <algorithm>
#include <thread>

#include "devicelink/FlashSession.h"
#include "devicelink/Ipv4Address.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"

namespace zubrel {

std::optional<ProgramOutcome> RefuseToProgram(MainWindowOps& window, const image::ImageState& image,
                                              const std::optional<std::string>& password) {
    std::optional<ProgramOutcome> refusal;
    if (!image.HoldsProgrammableImage()) {
        refusal = ProgramOutcome::NoValidImage;
    } else if (!password || !IsUsableLoginPassword(*password)) {
        refusal = ProgramOutcome::PasswordSettingError;
    }
    if (refusal) window.SetFieldText(IDC_STATUS, OutcomeText(*refusal));
    return refusal;
}

bool TargetAnswered(const std::vector<AnsweringDevice>& answering,
                    const std::string& targetAddress) {
    const std::optional<std::string> target = ResolveIpv4(targetAddress);
    return target &&
           std::any_of(answering.begin(), answering.end(),
                       [&](const AnsweringDevice& device) { return device.address == *target; });
}

TargetChoice ChooseTarget(DatagramSocket& socket, MainWindowOps& window,
                          const DeviceLinkSettings& settings, const std::string& targetAddress) {
    TargetChoice choice;
    const int count = DetectDevices(socket, window, settings, &choice.answering);
    if (count <= 0) {
        choice.refusal = ProgramOutcome::NoDevice;
    } else if (count >= 2) {
        // Answers are counted once per sender, so the target can match one of them at most.
        if (TargetAnswered(choice.answering, targetAddress)) {
            window.SetFieldText(IDC_STATUS, status::kWaitingForLogin);
        } else {
            choice.refusal = ProgramOutcome::MultipleDevices;
        }
    }
    if (choice.refusal) window.SetFieldText(IDC_STATUS, OutcomeText(*choice.refusal));
    return choice;
}

ProgramEnd RunProgramCommand(const ProgramContext& context) {
    if (const auto refusal = RefuseToProgram(context.window, context.image, context.password)) {
        return {*refusal, false};
    }
    const TargetChoice choice = ChooseTarget(context.discoverySocket, context.window,
                                             context.settings, context.targetAddress);
    if (choice.refusal) return {*choice.refusal, false};

    // The device needs this long after the probe before it takes a login.
    if (context.pause) {
        context.pause(context.settings.loginPause);
    } else {
        std::this_thread::sleep_for(context.settings.loginPause);
    }
    // The session always goes to the target address, never to where an answer came from.
    return RunFlashSession(context.sessionSocket, context.window, context.image,
                           context.targetAddress, *context.password, context.settings);
}

}  // namespace zubrel
