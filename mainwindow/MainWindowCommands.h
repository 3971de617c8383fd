// What the main window's commands do, apart from drawing: Load BIN once the chooser has
// answered, IP Address once its dialog has closed, Program, and every text they set. Both
// windows, the Qt one on Linux and the native one on Windows, hold one of these and call it from
// their button handlers, so both show the same texts and put the same bytes on the wire.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devicelink/DeviceLinkSettings.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"
#include "image/ImageState.h"

namespace zubrel {

constexpr char kDefaultTargetAddress[] = "192.168.1.111";
constexpr char kAddressLinePrefix[] = "Now IP address = ";

class MainWindowCommands {
public:
    MainWindowCommands(MainWindowOps& window, image::ImageState& image,
                       DatagramSocket& discoverySocket, StreamSocket& sessionSocket,
                       DeviceLinkSettings settings);

    // The fields, the bar, TargetAddress and PayloadLength as the window opens.
    void OnInitDialog();

    // Load BIN. `choose` shows the file chooser and returns the chosen paths in its order, none
    // when the operator cancelled; the last one is loaded. Not while Program runs: a new image
    // under a running transfer would send the device bytes of two images.
    void OnLoadBin(const std::function<std::vector<std::string>()>& choose);

    // IP Address. `editTargetAddress` runs the address dialog on TargetAddress; whichever way it
    // closed, both the status line and the address line then show the address.
    void OnIpAddress(const std::function<void(std::string& targetAddress)>& editTargetAddress);

    // Program, with the login password setting as it stands now. A Program click taken while
    // Program runs is ignored: it would start a second session on the same socket.
    void OnOK();

    const std::string& TargetAddress() const { return targetAddress_; }
    bool ProgramRunning() const { return programRunning_; }

private:
    MainWindowOps& window_;
    image::ImageState& image_;
    DatagramSocket& discoverySocket_;
    StreamSocket& sessionSocket_;
    const DeviceLinkSettings settings_;
    std::string targetAddress_ = kDefaultTargetAddress;
    bool programRunning_ = false;
};

}  // namespace zubrel
