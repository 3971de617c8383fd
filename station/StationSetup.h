// The one way a station is made, whatever draws it (the terminal, a window, the service): from
// the operator's choices to a ready engine with its image, password and record, or the reason
// it cannot start. The image is loaded by the command line's rules (image::LoadImageFile), the
// earlier runs' record read, and its unfinished units written as interrupted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/ImageFile.h"
#include "station/ServiceSettings.h"
#include "station/StationEngine.h"
#include "station/UnitRecord.h"

namespace zubrel::station {

struct StationChoices {
    std::string imagePath;
    std::vector<std::string> ports;  // by name, as the system names them
    std::string recordPath;          // empty: DefaultRecordPath()
    // None: the login password setting as the window reads it.
    std::optional<std::string> passwordFile;
    int units = 0;  // end once this many units of this run finished; 0: never
    std::chrono::milliseconds sessionSilence{60000};
    // Names this run to another that finds the record taken: "zubrel32-flash station".
    std::string runName = "zubrel32 station";
    // The device link's ports and pauses; tests shorten them.
    DeviceLinkSettings settings;
    std::chrono::milliseconds probeEvery{2000};
    // The page and API: "ADDRESS:PORT", empty for none; the control token's file, none for no
    // control over the network (it needs `listen`).
    std::string listen;
    std::optional<std::string> controlTokenFile;
    // A named port the system does not have (yet: an adapter found late at boot) waits as a
    // gone port instead of refusing the start, as a service wants.
    bool waitForPorts = false;
    // How many days before today the once-only rule looks into a record of day files.
    int passedLookbackDays = kPassedLookbackDays;
    // New units wait while record lines cannot be written, for a line that must trace every
    // unit.
    bool recordRequired = false;
    // The image's SHA-256 the line is pinned to (hex, any case); empty: any image.
    std::string imageSha256;
    // The line's own step after each unit: a command line (an absolute path and its arguments,
    // run without a shell); empty for none.
    std::string afterUnit;
    std::chrono::milliseconds afterUnitTimeout{60000};
    // A serial number per unit, scanned: off, optional or required; matched whole by the
    // pattern (ECMAScript), when one is given.
    SerialRule serial = SerialRule::Off;
    std::string serialPattern;
    // The config file the choices came from, and its SHA-256, for the status; empty for none.
    std::string configPath;
    std::string configSha256;
};

// In the record's folder while the station is paused (drained): a restart stays paused.
constexpr char kDrainFileName[] = "drained";

// Why a station cannot start, by what the operator must mend.
struct SetupProblem {
    enum class Kind {
        None,
        Image,
        Password,
        Port,
        Service,
        Record,
        AfterUnit,
        Serial,
        NeedsRestart
    };
    Kind kind = Kind::None;
    std::string text;
};

// The system the station runs on: its sockets. Tests script them.
struct StationSystem {
    StationEngine::MakeDatagramSocket probe;
    StationEngine::MakeStreamSocket session;
};
StationSystem SystemOfThisMachine();

// A station ready to Run: it owns its image, record and engine.
class Station {
public:
    StationEngine& Engine() { return *engine_; }
    const StationEngine& Engine() const { return *engine_; }
    const image::ImageFacts& Image() const { return facts_; }
    const std::string& RecordPath() const { return record_->Path(); }  // as at the start
    // The file written now (a day's record turns at midnight); from any thread.
    std::string RecordWriting() const { return record_->Writing(); }
    // What the start found to say: units an earlier station left unfinished, a last line of
    // the record cut short, ports whose reverse-path filter drops the units' answers.
    const std::vector<std::string>& Notes() const { return notes_; }
    // Where the page and API listen, if anywhere, and the token that allows control, if any.
    const std::optional<ListenAddress>& Listen() const { return listen_; }
    const std::optional<std::string>& ControlToken() const { return controlToken_; }

private:
    friend std::unique_ptr<Station> SetUpStation(const StationChoices&, StationEngine::EventSink,
                                                 SetupProblem&, StationSystem);
    friend bool ReloadStation(Station&, const StationChoices&, const std::string&, SetupProblem&,
                              const StationSystem&);
    Station() = default;

    StationChoices choices_;  // as it started, or as the last reload left them
    image::ImageFacts facts_;
    std::unique_ptr<image::ImageState> image_;
    std::unique_ptr<UnitRecord> record_;
    std::vector<std::string> notes_;
    std::optional<ListenAddress> listen_;
    std::optional<std::string> controlToken_;
    std::unique_ptr<StationEngine> engine_;
};

// The station of `choices`, its events (record lines, port changes) going to `events`; nothing,
// with the reason in `problem`, when the image, the password setting, a port, the listen
// address, the control token or the record cannot be used.
std::unique_ptr<Station> SetUpStation(const StationChoices& choices,
                                      StationEngine::EventSink events, SetupProblem& problem,
                                      StationSystem system = SystemOfThisMachine());

// `choices` read afresh into a running station (a reload): the image and its pin, the ports and
// the after-unit command take effect for every unit that starts after it; running sessions finish
// with what they started with. Nothing changes, with the reason in `problem`, when one of them
// fails its check, or when `choices` changes what only a restart can (the listen address, the
// control token, the record, the password).
bool ReloadStation(Station& station, const StationChoices& choices, const std::string& by,
                   SetupProblem& problem,
                   const StationSystem& system = SystemOfThisMachine());

}  // namespace zubrel::station
