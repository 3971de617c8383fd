// The real station behind the window: the same engine, sockets, password and record as
// `zubrel32-flash station`, with Run on a thread so that the window never waits on it.
#include "stationwindow/EngineHost.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "SystemSockets.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/StatusTexts.h"
#include "image/LoadTexts.h"
#include "image/Sha256.h"
#include "station/UnitRecord.h"

namespace zubrel::stationwindow {

namespace {

// Start turns the operator's choice into a running station: it loads the image afresh, then checks
// the password setting, the ports and the record in turn, and the first that cannot be used ends
// it with a reason. What passes is handed to an EngineRun, which owns the image and the record and
// runs the engine on its own thread. The window's calls go straight to that engine from outside
// the thread, while an atomic flag tells when Run has returned.
class EngineRun final : public StationRun {
public:
    EngineRun(std::unique_ptr<image::ImageState> image, std::unique_ptr<station::UnitRecord> record,
              station::StationConfig config, std::vector<std::string> notes)
        : image_(std::move(image)), record_(std::move(record)), notes_(std::move(notes)) {
        // The engine is given plain pointers to the image and the record, which this object owns.
        // The image pointer must be set before config is moved away below.
        config.image = image_.get();
        engine_ = std::make_unique<station::StationEngine>(
            std::move(config), station::SystemProbeSocket, station::SystemSessionSocket,
            record_.get(), nullptr);
        // The thread starts in the caller's network namespace, and every socket of the
        // station is opened on it or on threads it starts.
        thread_ = std::thread([this] {
            engine_->Run();
            // Set only after Run has returned, so a caller that sees Ended() true can destroy this
            // object without a long wait in join.
            ended_ = true;
        });
    }
    ~EngineRun() override {
        // Abort has to come before join, which waits until Run returns. Leaving out the join would
        // end the program, since a std::thread may not be destroyed while joinable.
        engine_->Abort();
        thread_.join();
    }

    station::StationSnapshot Snapshot() const override { return engine_->Snapshot(); }
    void Stop() override { engine_->Stop(); }
    bool Retry(const std::string& port) override { return engine_->Retry(port); }
    bool Ended() const override { return ended_; }
    const std::string& RecordPath() const override { return record_->Path(); }
    bool RecordFailed() const override { return engine_->RecordFailed(); }
    std::vector<std::string> Notes() const override { return notes_; }

private:
    // Members are destroyed in reverse order, so the engine goes before the record and the image
    // it points to. Keep both declared above engine_.
    std::unique_ptr<image::ImageState> image_;
    std::unique_ptr<station::UnitRecord> record_;
    std::vector<std::string> notes_;
    std::unique_ptr<station::StationEngine> engine_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

}  // namespace

ImageChoice InspectImage(const std::string& path, image::ImageState& image) {
    ImageChoice choice;
    choice.path = path;
    choice.name = std::filesystem::u8path(path).filename().u8string();
    image::Sha256 digest;
    // The load passes its bytes to the digest as it reads them, so the hash and the loaded image
    // come from the same read even if the file is changing.
    const image::LoadResult loaded = image.LoadFromFile(
        path,
        [&digest](const std::uint8_t* bytes, std::size_t count) { digest.Update(bytes, count); });
    if (loaded.outcome == image::LoadOutcome::OpenFailed) {
        choice.problem = image::texts::kFileOpenError;
        return choice;
    }
    // Filled in only once the file has opened: a file with a bad signature still gets a digest,
    // one that cannot be opened keeps it empty.
    choice.sha256 = digest.HexDigest();
    if (!loaded.signatureValid) {
        choice.problem = image::texts::kFileFormatError;
    } else if (!image.HoldsProgrammableImage()) {
        choice.problem = status::kNoValidImage;
    } else {
        choice.versionText = image::texts::kVersionText;
    }
    return choice;
}

std::vector<std::string> EngineHost::Ports() {
    SystemDatagramSocket socket;
    std::vector<std::string> names;
    for (const BroadcastInterface& port : socket.BroadcastInterfaces()) names.push_back(port.name);
    return names;
}

ImageChoice EngineHost::Inspect(const std::string& imagePath) {
    // The loaded image is dropped here and only the facts are returned.
    image::ImageState image;
    return InspectImage(imagePath, image);
}

std::unique_ptr<StationRun> EngineHost::Start(const StationChoice& choice, std::string& why) {
    auto image = std::make_unique<image::ImageState>();
    // The file may have changed since it was picked, so it is judged and hashed again, and these
    // facts, not the window's, go into the record and the config.
    const ImageChoice facts = InspectImage(choice.imagePath, *image);
    if (!facts.problem.empty()) {
        why = facts.name + ": " + facts.problem;
        return nullptr;
    }
    const LoginPasswordReading password = ReadLoginPasswordSetting();
    // The password is optional, so its presence is tested before it is dereferenced.
    if (!password.password || !IsUsableLoginPassword(*password.password)) {
        why = std::string(status::kPasswordSettingError) + " " + password.source +
              " cannot be used: a password file must be a regular file that only its owner may "
              "read, and the password at most 125 bytes on one line";
        return nullptr;
    }
    SystemDatagramSocket probe;
    const std::vector<BroadcastInterface> interfaces = probe.BroadcastInterfaces();
    std::vector<BroadcastInterface> ports;
    for (const std::string& name : choice.ports) {
        // Names are matched exactly against the interfaces present now. One missing port refuses
        // the whole start rather than watching the rest.
        const auto found = std::find_if(
            interfaces.begin(), interfaces.end(),
            [&](const BroadcastInterface& candidate) { return candidate.name == name; });
        if (found == interfaces.end()) {
            why = "no port \"" + name + "\" that is up and can broadcast";
            return nullptr;
        }
        ports.push_back(*found);
    }
    const std::string recordPath =
        choice.recordPath.empty() ? station::DefaultRecordPath() : choice.recordPath;
    // Opened after the other checks, so a start refused for its image, password or ports never
    // gets as far as the record.
    std::unique_ptr<station::UnitRecord> record = station::UnitRecord::Open(
        recordPath, "zubrel32-station " + choice.imagePath + ", started " + station::UtcTimestamp(),
        why);
    if (!record) return nullptr;
    const station::RecordHistory history = record->Resume(facts.sha256);
    std::vector<std::string> notes;
    for (const station::Json& start : history.unfinished) {
        notes.push_back(start.value("interface", "") + " " + start.value("mac", "") +
                        ": started at " + start.value("started", "") +
                        " by an earlier station and never finished; written as interrupted");
    }

    station::StationConfig config;
    config.ports = ports;
    config.imageName = facts.name;
    config.sha256 = facts.sha256;
    config.password = *password.password;
    config.settings = settings_;
    config.passedBefore = history.passed;
    return std::make_unique<EngineRun>(std::move(image), std::move(record), std::move(config),
                                       std::move(notes));
}

}  // namespace zubrel::stationwindow
