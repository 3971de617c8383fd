// How a Program run ended, for callers that need more than the status text: the command line
// reports it per device and picks its exit status from it.
#pragma once

namespace zubrel {

enum class ProgramOutcome {
    Succeeded,
    NoValidImage,
    PasswordSettingError,
    NoDevice,
    MultipleDevices,
    SocketError,  // the socket layer could not start or a socket could not be made
    ConnectError,
    LoginError,
    TransferError,
    IncorrectRom,
    FlashFailed,
    UnknownError,
};

// Where a run stopped, with whether it gave up on a device that fell silent.
struct ProgramEnd {
    ProgramOutcome outcome = ProgramOutcome::Succeeded;
    bool silence = false;
};

// The status text the window shows for the outcome.
const char* OutcomeText(ProgramOutcome outcome);
// A short lowercase name for scripts: "succeeded", "connect-error", ...
const char* OutcomeName(ProgramOutcome outcome);

}  // namespace zubrel
