// The real station behind the window: the same engine, sockets, password and record as
// `zubrel32-flash station`, with Run on a thread so that the window never waits on it.
#include "stationwindow/EngineHost.h"

#include <filesystem>

#include "SystemSockets.h"
#include "station/RunningStation.h"

namespace zubrel::stationwindow {

namespace {

// Adapts the station engine to the interfaces the window works with. InspectImage loads an image
// file and sorts the outcome into a version or a problem; EngineHost::Start turns the window's
// choice into the engine's setup and wraps the resulting station in an EngineRun. That wrapper
// starts the station as it is constructed and owns it from then on, forwarding each call to it or
// to its setup.
class EngineRun final : public StationRun {
public:
    explicit EngineRun(std::unique_ptr<station::RunningStation> station)
        : station_(std::move(station)) {
        station_->Start();
    }

    station::StationSnapshot Snapshot() const override { return station_->Snapshot(); }
    station::ActionResult Act(const station::StationAction& action) override {
        return station_->Act(action);
    }
    bool Ended() const override { return station_->Ended(); }
    const std::string& RecordPath() const override { return station_->Setup().RecordPath(); }
    bool RecordFailed() const override { return station_->RecordFailed(); }
    std::vector<std::string> Notes() const override { return station_->Setup().Notes(); }

private:
    std::unique_ptr<station::RunningStation> station_;
};

}  // namespace

ImageChoice InspectImage(const std::string& path) {
    image::ImageState image;
    // The loaded image is dropped on return: Start passes on the path alone.
    const image::ImageFacts facts = image::LoadImageFile(path, image);
    ImageChoice choice;
    choice.path = path;
    choice.name = std::filesystem::u8path(path).filename().u8string();
    choice.sha256 = facts.sha256;
    // The same text is either the version or the reason for refusal. StationConsole::StartProblem
    // blocks the start on a non-empty problem, so only one of the two is filled.
    if (facts.programmable) {
        choice.versionText = facts.text;
    } else {
        choice.problem = facts.text;
    }
    return choice;
}

std::vector<std::string> EngineHost::Ports() {
    // A new socket for each call, so the list is asked for afresh; it is returned in the system's
    // order and StationConsole sorts it.
    SystemDatagramSocket socket;
    std::vector<std::string> names;
    for (const BroadcastInterface& port : socket.BroadcastInterfaces()) names.push_back(port.name);
    return names;
}

ImageChoice EngineHost::Inspect(const std::string& imagePath) { return InspectImage(imagePath); }

std::unique_ptr<StationRun> EngineHost::Start(const StationChoice& choice, std::string& why) {
    station::StationChoices choices;
    choices.imagePath = choice.imagePath;
    choices.ports = choice.ports;
    choices.recordPath = choice.recordPath;
    choices.runName = "zubrel32-station";
    choices.serial = choice.serial;
    choices.serialPattern = choice.serialPattern;
    choices.settings = settings_;
    choices.sessionSilence = settings_.sessionSilenceLimit;
    station::SetupProblem problem;
    std::unique_ptr<station::RunningStation> station =
        station::RunningStation::SetUp(choices, problem);
    // `why` is written only on this path; on success the caller's string stays as it was.
    if (!station) {
        why = problem.text;
        return nullptr;
    }
    return std::make_unique<EngineRun>(std::move(station));
}

}  // namespace zubrel::stationwindow
