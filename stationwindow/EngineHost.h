// The station window's host on the real machine: the system's sockets, the image file, the
// password setting of the main window, and the station's engine on a thread of its own.
#pragma once

#include "devicelink/DeviceLinkSettings.h"
#include "stationwindow/StationHost.h"

namespace zubrel::stationwindow {

// Loads an image as Load BIN does, with the SHA-256 of the bytes loaded.
ImageChoice InspectImage(const std::string& path, image::ImageState& image);

class EngineHost final : public StationHost {
public:
    explicit EngineHost(DeviceLinkSettings settings = {}) : settings_(std::move(settings)) {}

    std::vector<std::string> Ports() override;
    ImageChoice Inspect(const std::string& imagePath) override;
    std::unique_ptr<StationRun> Start(const StationChoice& choice, std::string& why) override;

private:
    DeviceLinkSettings settings_;
};

}  // namespace zubrel::stationwindow
