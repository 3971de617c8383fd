// The station's start rules, in the order an operator mends them: image, password, ports, the
// service's listen address and control token, record.
#include "station/StationSetup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "devicelink/LoginPassword.h"
#include "devicelink/ReversePathFilter.h"
#include "devicelink/StatusTexts.h"

namespace zubrel::station {

namespace {

std::string PortProblem(const std::vector<BroadcastInterface>& interfaces,
                        const std::string& name) {
    std::string known;
    for (const BroadcastInterface& candidate : interfaces) {
        known += (known.empty() ? "" : ", ") + candidate.name;
    }
    return "no network interface \"" + name + "\" that can broadcast" +
           (known.empty() ? std::string(" (there is none)") : " (there are: " + known + ")");
}

// The image by the command line's rules, and the line's pin on it.
bool LoadPinnedImage(const StationChoices& choices, image::ImageState& image,
                     image::ImageFacts& facts, SetupProblem& problem) {
    using Kind = SetupProblem::Kind;
    facts = image::LoadImageFile(choices.imagePath, image);
    if (!facts.programmable) {
        problem = {Kind::Image, choices.imagePath + ": " + image::TextWithReason(facts)};
        return false;
    }
    std::string pin = choices.imageSha256;
    std::transform(pin.begin(), pin.end(), pin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!pin.empty() && pin != facts.sha256) {
        problem = {Kind::Image, choices.imagePath +
                                    ": the image on disk is not the one this line is pinned to: "
                                    "its SHA-256 is " +
                                    facts.sha256 + ", the line's (image-sha256) is " + pin};
        return false;
    }
    return true;
}

bool ReadAfterUnit(const StationChoices& choices, AfterUnitCommand& afterUnit,
                   SetupProblem& problem) {
    if (choices.afterUnit.empty()) return true;
    std::string why;
    const auto words = SplitCommandWords(choices.afterUnit, why);
    if (words) afterUnit.argv = *words;
    if (why.empty()) why = WhyNotRunnable(afterUnit);
    if (!why.empty()) {
        problem = {SetupProblem::Kind::AfterUnit, "the after-unit command cannot be started: " + why};
        return false;
    }
    afterUnit.timeout = choices.afterUnitTimeout;
    return true;
}

// The named ports as the system has them now; one it does not have yet waits where the choices
// allow it.
bool ChoosePorts(const StationChoices& choices, const StationSystem& system,
                 std::vector<BroadcastInterface>& ports, SetupProblem& problem) {
    using Kind = SetupProblem::Kind;
    if (choices.ports.empty()) {
        problem = {Kind::Port, "no port to watch: name at least one"};
        return false;
    }
    const std::unique_ptr<DatagramSocket> lister = system.probe();
    const std::vector<BroadcastInterface> interfaces = lister->BroadcastInterfaces();
    for (const std::string& name : choices.ports) {
        const auto found = std::find_if(
            interfaces.begin(), interfaces.end(),
            [&](const BroadcastInterface& candidate) { return candidate.name == name; });
        if (found == interfaces.end() && !choices.waitForPorts) {
            problem = {Kind::Port, PortProblem(interfaces, name)};
            return false;
        }
        if (std::any_of(ports.begin(), ports.end(),
                        [&](const BroadcastInterface& port) { return port.name == name; })) {
            problem = {Kind::Port, "the port " + name + " is named twice"};
            return false;
        }
        // A port not there yet has no identity: the engine's first cycle finds it gone.
        ports.push_back(found != interfaces.end() ? *found
                                                  : BroadcastInterface{name, 0, {}, false});
    }
    return true;
}

}  // namespace

StationSystem SystemOfThisMachine() { return {SystemProbeSocket, SystemSessionSocket}; }

std::unique_ptr<Station> SetUpStation(const StationChoices& choices,
                                      StationEngine::EventSink events, SetupProblem& problem,
                                      StationSystem system) {
    using Kind = SetupProblem::Kind;
    std::unique_ptr<Station> station(new Station());
    station->image_ = std::make_unique<image::ImageState>();
    if (!LoadPinnedImage(choices, *station->image_, station->facts_, problem)) return nullptr;
    AfterUnitCommand afterUnit;
    if (!ReadAfterUnit(choices, afterUnit, problem)) return nullptr;
    if (!choices.serialPattern.empty()) {
        try {
            std::regex pattern(choices.serialPattern);
        } catch (const std::regex_error& error) {
            problem = {Kind::Serial, "the serial pattern " + choices.serialPattern +
                                         " is not a regular expression: " + error.what()};
            return nullptr;
        }
    }
    const LoginPasswordReading password =
        choices.passwordFile ? ReadPasswordFile(*choices.passwordFile) : ReadLoginPasswordSetting();
    if (!password.password || !IsUsableLoginPassword(*password.password)) {
        LoginPasswordReading named = password;
        if (choices.passwordFile) named.source += " (--password-file)";
        problem = {Kind::Password, std::string(status::kPasswordSettingError) + " " +
                                       PasswordSettingProblem(named)};
        return nullptr;
    }

    std::vector<BroadcastInterface> ports;
    if (!ChoosePorts(choices, system, ports, problem)) return nullptr;
    std::vector<BroadcastInterface> present;
    std::copy_if(ports.begin(), ports.end(), std::back_inserter(present),
                 [](const BroadcastInterface& port) { return port.index != 0; });
    for (const std::string& note : ReversePathNotes(present)) station->notes_.push_back(note);

    if (!choices.listen.empty()) {
        std::string why;
        station->listen_ = ParseListenAddress(choices.listen, why);
        if (!station->listen_) {
            problem = {Kind::Service, why};
            return nullptr;
        }
    }
    if (choices.controlTokenFile) {
        if (!station->listen_) {
            problem = {Kind::Service,
                       "--control-token-file allows control through the page and API: it needs "
                       "--listen"};
            return nullptr;
        }
        ControlTokenReading token = ReadControlTokenFile(*choices.controlTokenFile);
        if (!token.token) {
            problem = {Kind::Service, token.problem};
            return nullptr;
        }
        station->controlToken_ = std::move(token.token);
    }

    const std::string recordPath =
        choices.recordPath.empty() ? DefaultRecordPath() : choices.recordPath;
    std::string why;
    station->record_ = UnitRecord::Open(
        recordPath, choices.runName + " " + choices.imagePath + ", started " + UtcTimestamp(), why);
    if (!station->record_) {
        problem = {Kind::Record, why};
        return nullptr;
    }
    const RecordHistory history =
        station->record_->Resume(station->facts_.sha256, choices.passedLookbackDays);
    if (!history.cutLine.empty()) {
        constexpr std::size_t kShown = 60;
        station->notes_.push_back(
            "the record " + recordPath + " ended in a line cut short (" +
            std::to_string(history.cutLine.size()) + " bytes: " +
            history.cutLine.substr(0, kShown) + (history.cutLine.size() > kShown ? "..." : "") +
            "), as a power cut or a kill mid-write leaves it; cut back to its last whole line");
    }
    for (const Json& start : history.unfinished) {
        station->notes_.push_back(start.value("interface", "") + " " + start.value("mac", "") +
                                  ": started at " + start.value("started", "") +
                                  " by an earlier station and never finished; written as "
                                  "interrupted");
    }

    StationConfig config;
    config.ports = ports;
    config.image = station->image_.get();
    config.imageName = std::filesystem::u8path(choices.imagePath).filename().u8string();
    config.sha256 = station->facts_.sha256;
    config.password = *password.password;
    config.passwordSource = password.source;
    config.settings = choices.settings;
    config.settings.sessionSilenceLimit = choices.sessionSilence;
    config.probeEvery = choices.probeEvery;
    config.units = choices.units;
    config.recordRequired = choices.recordRequired;
    config.earlier = history.lastSessions;
    config.afterUnit = afterUnit;
    config.serial = choices.serial;
    config.serialPattern = choices.serialPattern;
    config.passedSerials = history.passedSerials;
    config.imagePath = choices.imagePath;
    config.configSha256 = choices.configSha256;
    config.configPath = choices.configPath;
    config.recordFolder =
        std::filesystem::absolute(std::filesystem::u8path(recordPath)).parent_path().u8string();
    config.drainFile =
        (std::filesystem::u8path(config.recordFolder) / kDrainFileName).u8string();
    std::error_code missing;
    config.drained = std::filesystem::exists(std::filesystem::u8path(config.drainFile), missing);
    if (config.drained) {
        station->notes_.push_back("paused, as the last run left it (" + config.drainFile +
                                  "): no unit starts until the station is resumed");
    }
    station->engine_ = std::make_unique<StationEngine>(std::move(config), std::move(system.probe),
                                                       std::move(system.session),
                                                       station->record_.get(), std::move(events));
    station->choices_ = choices;
    return station;
}

bool ReloadStation(Station& station, const StationChoices& choices, const std::string& by,
                   SetupProblem& problem, const StationSystem& system) {
    using Kind = SetupProblem::Kind;
    const StationChoices& running = station.choices_;
    const auto needsRestart = [&](const char* what) {
        problem = {Kind::NeedsRestart, std::string(what) +
                                           " changed: it takes a restart; the station runs on "
                                           "with its settings"};
        return false;
    };
    if (choices.listen != running.listen) return needsRestart("listen");
    if (choices.controlTokenFile != running.controlTokenFile) {
        return needsRestart("control-token-file");
    }
    if (choices.recordPath != running.recordPath) return needsRestart("record");
    if (choices.passwordFile != running.passwordFile) return needsRestart("password-file");
    if (choices.serial != running.serial) return needsRestart("serial");
    if (choices.serialPattern != running.serialPattern) return needsRestart("serial-pattern");
    if (choices.recordRequired != running.recordRequired) return needsRestart("record-required");

    auto image = std::make_shared<image::ImageState>();
    image::ImageFacts facts;
    StationReload reload;
    std::vector<BroadcastInterface> ports;
    if (!LoadPinnedImage(choices, *image, facts, problem) ||
        !ReadAfterUnit(choices, reload.afterUnit, problem) ||
        !ChoosePorts(choices, system, ports, problem)) {
        return false;
    }
    const std::string writing = station.RecordWriting();
    const RecordHistory history =
        ReadDaysHistory(RecordFiles(writing), RecordFiles::DayOf(writing),
                        choices.passedLookbackDays, facts.sha256);
    reload.image = std::move(image);
    reload.imageName = std::filesystem::u8path(choices.imagePath).filename().u8string();
    reload.sha256 = facts.sha256;
    reload.ports = std::move(ports);
    reload.imagePath = choices.imagePath;
    reload.configSha256 = choices.configSha256;
    reload.earlier = history.lastSessions;
    station.engine_->Reload(std::move(reload), by);
    station.facts_ = facts;
    station.choices_ = choices;
    return true;
}

}  // namespace zubrel::station
