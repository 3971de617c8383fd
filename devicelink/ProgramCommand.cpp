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

namespace {

std::optional<ProgramOutcome> RefuseToProgram(const image::ImageState& image,
                                              const std::optional<std::string>& password) {
    if (!image.HoldsProgrammableImage()) return ProgramOutcome::NoValidImage;
    // The only check of the password: a password that would end its line early or run past the
    // device's line buffer never goes out, and the sessions send what passes here as it is.
    if (!password || !IsUsableLoginPassword(*password)) {
        return ProgramOutcome::PasswordSettingError;
    }
    return std::nullopt;
}

SequenceEnd Refused(MainWindowOps& window, ProgramOutcome refusal, Discovered discovered = {}) {
    window.SetFieldText(WindowField::Status, OutcomeText(refusal));
    return {SequenceStop::Refused, refusal, std::move(discovered)};
}

}  // namespace

bool SleepThroughPause(std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
}

SequenceEnd RunProgramSequence(const ProgramSequence& sequence) {
    if (const auto refusal = RefuseToProgram(sequence.image, sequence.password)) {
        return Refused(sequence.window, *refusal);
    }
    Discovered found;
    found.count = DetectDevices(sequence.discoverySocket, sequence.window, sequence.settings,
                                &found.answering);
    const Selection selection = sequence.choose(found);
    if (selection.refusal) return Refused(sequence.window, *selection.refusal, std::move(found));
    if (selection.units.empty())
        return Refused(sequence.window, ProgramOutcome::NoDevice, std::move(found));
    // DetectDevices shows it for a count of one; a device picked among several is as ready.
    if (found.count != 1) {
        sequence.window.SetFieldText(WindowField::Status, status::kWaitingForLogin);
    }

    // The device needs this long after the probe before it takes a login.
    const LoginPause& pause = sequence.pause ? sequence.pause : LoginPause(SleepThroughPause);
    if (!pause(sequence.settings.loginPause)) {
        return {SequenceStop::PauseCutShort, std::nullopt, std::move(found)};
    }
    sequence.program(selection.units, *sequence.password);
    return {SequenceStop::Programmed, std::nullopt, std::move(found)};
}

Selection SelectForWindow(const Discovered& found, const std::optional<std::string>& target,
                          const std::string& targetText) {
    if (found.count <= 0) return {ProgramOutcome::NoDevice, {}};
    // Several devices: only the target's own address tells which one is meant, and only when
    // exactly one unit answered from it.
    if (found.count >= 2 && (!target || DevicesAnsweringFrom(found.answering, *target) != 1)) {
        return {ProgramOutcome::MultipleDevices, {}};
    }
    // The session always goes to the target address, never to where an answer came from; it
    // takes the port of the unit found there, and the routing table's way to anywhere else.
    AnsweringDevice unit;
    if (target) {
        const auto there = std::find_if(
            found.answering.begin(), found.answering.end(),
            [&](const AnsweringDevice& candidate) { return candidate.address == *target; });
        if (there != found.answering.end()) unit = *there;
    }
    unit.address = target ? *target : targetText;
    return {std::nullopt, {unit}};
}

ProgramEnd RunProgramCommand(const ProgramContext& context) {
    const std::optional<std::string> target = ResolveIpv4(context.targetAddress);
    // Stays so only when an injected pause is cut short: then no session was made.
    ProgramEnd end{ProgramOutcome::ConnectError, false};
    const SequenceEnd sequenceEnd = RunProgramSequence({
        context.window,
        context.image,
        context.password,
        context.discoverySocket,
        context.settings,
        [&](const Discovered& found) {
            return SelectForWindow(found, target, context.targetAddress);
        },
        context.pause,
        [&](const std::vector<AnsweringDevice>& units, const std::string& password) {
            end = RunFlashSession(context.sessionSocket, context.window, context.image,
                                  units.front().address, password, context.settings,
                                  units.front().sessionThrough);
        },
    });
    if (sequenceEnd.refusal) return {*sequenceEnd.refusal, false};
    return end;
}

}  // namespace zubrel
