// Names and texts of the ways a Program run ends, in one table.
#include "devicelink/ProgramOutcome.h"

#include <array>

#include "devicelink/StatusTexts.h"

namespace zubrel {

namespace {

struct OutcomeWords {
    ProgramOutcome outcome;
    const char* name;
    const char* text;
};

// A session that could not even make its socket never reached the device: for scripts it is a
// connect error, though the window names it as it happened.
constexpr std::array<OutcomeWords, 12> kOutcomes = {{
    {ProgramOutcome::Succeeded, "succeeded", status::kSucceed},
    {ProgramOutcome::NoValidImage, "no-valid-image", status::kNoValidImage},
    {ProgramOutcome::PasswordSettingError, "password-setting-error", status::kPasswordSettingError},
    {ProgramOutcome::NoDevice, "no-device", status::kNoDevice},
    {ProgramOutcome::MultipleDevices, "multiple-devices", status::kMultipleDevices},
    {ProgramOutcome::SocketError, "connect-error", status::kSocketCreateError},
    {ProgramOutcome::ConnectError, "connect-error", status::kConnectError},
    {ProgramOutcome::LoginError, "login-error", status::kLoginError},
    {ProgramOutcome::TransferError, "transfer-error", status::kTransferError},
    {ProgramOutcome::IncorrectRom, "incorrect-rom", status::kIncorrectRom},
    {ProgramOutcome::FlashFailed, "flash-failed", status::kFlashFailed},
    {ProgramOutcome::UnknownError, "unknown-error", status::kUnknownError},
}};

const OutcomeWords& WordsFor(ProgramOutcome outcome) {
    for (const OutcomeWords& words : kOutcomes) {
        if (words.outcome == outcome) return words;
    }
    return kOutcomes.back();
}

}  // namespace

const char* OutcomeText(ProgramOutcome outcome) { return WordsFor(outcome).text; }

const char* OutcomeName(ProgramOutcome outcome) { return WordsFor(outcome).name; }

}  // namespace zubrel
