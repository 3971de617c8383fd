// The commands of zubrel32-flash, each returning its exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zubrel::cli {

struct ListOptions {
    std::string interfaceName;
    bool json = false;
};

struct InspectOptions {
    std::string image;
    bool json = false;
};

struct ProgramOptions {
    std::string image;
    std::vector<std::string> targets;
    bool all = false;
    bool yes = false;
    std::string interfaceName;
    double timeoutSeconds = 60;
    std::optional<std::string> passwordFile;
    // Program nothing unless exactly this many devices answered.
    std::optional<int> expectDevices;
    // Everything up to the choice of devices, then only say which would be programmed.
    bool dryRun = false;
    bool json = false;
    // JSON Lines appended to this file, which no other run writes meanwhile.
    std::string record;
};

struct StationOptions {
    std::string image;
    std::vector<std::string> interfaces;
    std::string record;  // empty: a file per day under the user's state folder
    int units = 0;       // end once this many units finished; 0: run until stopped
    double timeoutSeconds = 60;
    std::optional<std::string> passwordFile;
    bool json = false;
    std::string listen;  // "ADDRESS:PORT" of the page and API; empty: none
    std::optional<std::string> controlTokenFile;
    bool waitForPorts = false;  // a port not there yet waits instead of refusing the start
    // No new unit starts while the record cannot be written.
    bool recordRequired = false;
    // How far back the once-only rule looks, in days; none: the station's default.
    std::optional<int> passedLookbackDays;
    std::string imageSha256;    // the image the line is pinned to; empty: any
    std::string afterUnit;      // the line's own step after each unit; empty: none
    double afterUnitTimeoutSeconds = 60;
    std::string serial = "off";          // a serial number per unit: "off", "optional", "required"
    std::string serialPattern;           // a serial matches it whole; empty: any
    std::string configPath;              // --config, if given
    std::vector<std::string> arguments;  // as given after "station", for a reload
};

struct RecordOptions {
    std::string record;  // a file, or a folder: every day's file in it
};

int RunList(const ListOptions& options);
int RunInspect(const InspectOptions& options);
int RunProgram(const ProgramOptions& options);
int RunStation(const StationOptions& options);
int RunRecord(const RecordOptions& options);

}  // namespace zubrel::cli
