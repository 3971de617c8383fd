// Names and texts of the ways a Program run ends.
#include "devicelink/ProgramOutcome.h"

#include "devicelink/StatusTexts.h"

namespace zubrel {

const char* OutcomeText(ProgramOutcome outcome) {
    switch (outcome) {
        case ProgramOutcome::Succeeded:
            return status::kSucceed;
        case ProgramOutcome::NoValidImage:
            return status::kNoValidImage;
        case ProgramOutcome::PasswordSettingError:
            return status::kPasswordSettingError;
        case ProgramOutcome::NoDevice:
            return status::kNoDevice;
        case ProgramOutcome::MultipleDevices:
            return status::kMultipleDevices;
        case ProgramOutcome::SocketError:
            return status::kSocketCreateError;
        case ProgramOutcome::ConnectError:
            return status::kConnectError;
        case ProgramOutcome::LoginError:
            return status::kLoginError;
        case ProgramOutcome::TransferError:
            return status::kTransferError;
        case ProgramOutcome::IncorrectRom:
            return status::kIncorrectRom;
        case ProgramOutcome::FlashFailed:
            return status::kFlashFailed;
        case ProgramOutcome::UnknownError:
            return status::kUnknownError;
    }
    return status::kUnknownError;
}

const char* OutcomeName(ProgramOutcome outcome) {
    switch (outcome) {
        case ProgramOutcome::Succeeded:
            return "succeeded";
        case ProgramOutcome::NoValidImage:
            return "no-valid-image";
        case ProgramOutcome::PasswordSettingError:
            return "password-setting-error";
        case ProgramOutcome::NoDevice:
            return "no-device";
        case ProgramOutcome::MultipleDevices:
            return "multiple-devices";
        // A session that could not even make its socket never reached the device.
        case ProgramOutcome::SocketError:
        case ProgramOutcome::ConnectError:
            return "connect-error";
        case ProgramOutcome::LoginError:
            return "login-error";
        case ProgramOutcome::TransferError:
            return "transfer-error";
        case ProgramOutcome::IncorrectRom:
            return "incorrect-rom";
        case ProgramOutcome::FlashFailed:
            return "flash-failed";
        case ProgramOutcome::UnknownError:
            return "unknown-error";
    }
    return "unknown-error";
}

}  // namespace zubrel
