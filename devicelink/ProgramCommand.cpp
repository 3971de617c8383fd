// The Program command: refuse what cannot be sent, count the devices, log in to the one that
// answered and stream the payload block by block, telling the operator how it went.
#include "devicelink/ProgramCommand.h"

#include <array>
#include <cstdio>
#include <thread>

#include "devicelink/Discovery.h"
#include "devicelink/FlashSession.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

constexpr std::int32_t kFirstBlockOffset = image::kHeaderSize;
constexpr std::uint8_t kBlockAccepted = 0x20;
constexpr std::uint8_t kWrongProduct = 0x2B;
constexpr std::uint8_t kFlashFailed = 0x2A;

const char* RejectionText(std::uint8_t code) {
    switch (code) {
        case kWrongProduct:
            return status::kIncorrectRom;
        case kFlashFailed:
            return status::kFlashFailed;
        default:
            return status::kUnknownError;
    }
}

std::string ProgrammingAddressText(std::int32_t offset) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), status::kProgrammingAddressFormat,
                  static_cast<unsigned>(offset - kFirstBlockOffset));
    return text.data();
}

void Pause(const ProgramContext& context, std::chrono::milliseconds duration) {
    if (context.pause) {
        context.pause(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void EndRun(const ProgramContext& context, const char* text) {
    context.sessionSocket.Close();
    context.window.SetFieldText(IDC_STATUS, text);
    context.window.PumpPendingMessages();
}

}  // namespace

void RunProgramCommand(const ProgramContext& context) {
    MainWindowOps& window = context.window;
    if (!context.image.HoldsProgrammableImage()) {
        window.SetFieldText(IDC_STATUS, status::kNoValidImage);
        return;
    }
    if (!IsUsableLoginPassword(context.password)) {
        window.SetFieldText(IDC_STATUS, status::kPasswordSettingError);
        return;
    }

    const int count = DetectDevices(context.discoverySocket, window, context.settings);
    if (count <= 0) {
        window.SetFieldText(IDC_STATUS, status::kNoDevice);
        return;
    }
    if (count >= 2) {
        window.SetFieldText(IDC_STATUS, status::kMultipleDevices);
        return;
    }

    // The device needs this long after the probe before it takes a login.
    Pause(context, context.settings.loginPause);

    StreamSocket& session = context.sessionSocket;
    if (OpenFlashSession(session, window, context.targetAddress, context.password,
                         context.image.PayloadLength(), context.settings.sessionPort) == 0) {
        window.PumpPendingMessages();
        return;
    }

    std::array<std::uint8_t, kAnswerBufferSize> answer{};
    for (std::int32_t offset = kFirstBlockOffset; offset < context.image.PayloadLength();
         offset += image::kBlockSize) {
        // The block goes out before the window shows it, so that the window's work and whatever
        // the operator queued are handled while the device writes its flash, not before.
        const bool sent = SendBlock(session, context.image.BlockAt(offset));
        window.SetProgressPos(offset);
        window.SetFieldText(IDC_STATUS, ProgrammingAddressText(offset));
        window.PumpPendingMessages();
        if (!sent || ReceiveBlockAnswer(session, answer.data()) <= 0) {
            EndRun(context, status::kTransferError);
            return;
        }
        if (answer[0] != kBlockAccepted) {
            EndRun(context, RejectionText(answer[0]));
            return;
        }
    }

    ReceiveClosingReply(session, answer.data());
    EndRun(context, status::kSucceed);
}

}  // namespace zubrel
