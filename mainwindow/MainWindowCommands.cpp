// The main window's commands on image/ and devicelink/, with the texts they show.
#include "mainwindow/MainWindowCommands.h"

#include <cstdio>
#include <utility>

#include "devicelink/LoginPassword.h"
#include "devicelink/ProgramCommand.h"
#include "image/LoadTexts.h"

namespace zubrel {

namespace {

// Clears a flag on every way out of a command, an exception included.
class FlagScope {
public:
    // Holds a reference, so the flag must outlive the scope; here it is a member of the command
    // object.
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

MainWindowCommands::MainWindowCommands(MainWindowOps& window, image::ImageState& image,
                                       DatagramSocket& discoverySocket, StreamSocket& sessionSocket,
                                       DeviceLinkSettings settings)
    : window_(window),
      image_(image),
      discoverySocket_(discoverySocket),
      sessionSocket_(sessionSocket),
      settings_(std::move(settings)) {}

// The window shows the default address and an empty bar, and the image's payload length is reset
// to match: nothing is loaded yet.
void MainWindowCommands::OnInitDialog() {
    window_.SetProgressRange(0, 256);
    window_.SetProgressPos(0);
    targetAddress_ = kDefaultTargetAddress;
    window_.SetFieldText(WindowField::Status, "");
    window_.SetFieldText(WindowField::AddressLine, "Now IP address = 192.168.1.111");
    window_.SetFieldText(WindowField::VersionLine, "");
    image_.ResetPayloadLength();
}

void MainWindowCommands::OnLoadBin(const std::function<std::vector<std::string>()>& choose) {
    // Checked before the chooser is shown, so a click during a run opens no dialog.
    if (programRunning_) return;
    const std::vector<std::string> paths = choose();
    if (paths.empty()) return;

    const image::LoadResult result = image_.LoadFromFile(paths.back());
    // The early return leaves the bar and the version line as they were; the status line alone
    // reports the failure.
    if (result.outcome == image::LoadOutcome::OpenFailed) {
        window_.SetFieldText(WindowField::Status, image::texts::kFileOpenError);
        return;
    }
    // Large enough for any int: at most 11 characters for the number, 14 for the rest and the
    // terminator make 26.
    char loaded[32];
    std::snprintf(loaded, sizeof loaded, image::texts::kBytesLoadedFormat,
                  static_cast<int>(result.bytesRead));
    window_.SetFieldText(WindowField::Status, loaded);
    // The byte count just shown is replaced by the format error, and the bar keeps its earlier
    // range.
    if (!result.signatureValid) {
        window_.SetFieldText(WindowField::Status, image::texts::kFileFormatError);
        return;
    }
    // The range is the payload length, so a position on the bar counts payload units rather than
    // the 256 steps set at opening.
    window_.SetProgressRange(0, image_.PayloadLength());
    window_.SetProgressPos(0);
    window_.SetFieldText(WindowField::Status, image::texts::kVersionText);
    window_.SetFieldText(WindowField::VersionLine, image::texts::kVersionText);
    window_.PumpPendingMessages();
}

void MainWindowCommands::OnIpAddress(
    const std::function<void(std::string& targetAddress)>& editTargetAddress) {
    // The dialog edits the member in place, so what it leaves there is what the next Program click
    // passes on.
    editTargetAddress(targetAddress_);
    const std::string line = kAddressLinePrefix + targetAddress_;
    window_.SetFieldText(WindowField::Status, line);
    window_.SetFieldText(WindowField::AddressLine, line);
}

void MainWindowCommands::OnOK() {
    if (programRunning_) return;
    // Raised before the run starts, so a click delivered while RunProgramCommand is still on the
    // stack returns at the check above, and OnLoadBin returns at its own.
    const FlagScope running(programRunning_);
    RunProgramCommand({
        window_,
        image_,
        discoverySocket_,
        sessionSocket_,
        settings_,
        targetAddress_,
        LoginPasswordSetting(),
        SleepThroughPause,
    });
}

}  // namespace zubrel
