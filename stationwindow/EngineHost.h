// The station window's host on the real machine: the system's sockets, the image file, the
// password setting of the main window, and the station's engine on a thread of its own.
#pragma once

#include "devicelink/DeviceLinkSettings.h"
#include "stationwindow/StationHost.h"

namespace zubrel::stationwindow {

// What the picker shows of an image file, loaded by the station's own rules.
ImageChoice InspectImage(const std::string& path);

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
