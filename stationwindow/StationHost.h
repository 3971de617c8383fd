// The seam between the station window and the machine: the host's ports, what an image file
// holds, and a station started on them. The window talks only to these, so a test scripts the
// station's snapshots without a network; EngineHost is the real one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/RunningStation.h"

namespace zubrel::stationwindow {

// What the image picker shows of a file: as Load BIN loads it, with the digest of its bytes.
struct ImageChoice {
    std::string path;
    std::string name;         // the file's name
    std::string sha256;       // empty when the file could not be read
    std::string versionText;  // Load BIN's version text, when the image can be programmed
    std::string problem;      // why the image cannot be programmed; empty when it can
};

// What the operator chose: the image, the ports to watch, where the record goes.
struct StationChoice {
    std::string imagePath;
    std::vector<std::string> ports;
    std::string recordPath;  // empty: the record of the day (station::DefaultRecordPath)
    station::SerialRule serial = station::SerialRule::Off;
    std::string serialPattern;
};

// A station that runs.
class StationRun {
public:
    virtual ~StationRun() = default;
    virtual station::StationSnapshot Snapshot() const = 0;
    // An operator's action: Stop (no new unit starts; running sessions finish), Retry, a serial.
    virtual station::ActionResult Act(const station::StationAction& action) = 0;
    // Stopped, and every session has ended.
    virtual bool Ended() const = 0;
    virtual const std::string& RecordPath() const = 0;
    // Record lines could not be written and wait still: lost if the run ends now.
    virtual bool RecordFailed() const = 0;
    // What the start found to say: units an earlier station left unfinished.
    virtual std::vector<std::string> Notes() const { return {}; }
};

class StationHost {
public:
    virtual ~StationHost() = default;
    // The host's ports that are up and can broadcast, by name.
    virtual std::vector<std::string> Ports() = 0;
    virtual ImageChoice Inspect(const std::string& imagePath) = 0;
    // Starts watching the chosen ports; nothing, with the reason in `why`, when the image, a
    // port, the password setting or the record cannot be used.
    virtual std::unique_ptr<StationRun> Start(const StationChoice& choice, std::string& why) = 0;
};

}  // namespace zubrel::stationwindow
