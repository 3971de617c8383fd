// A station of up to 32 ports for the benchmark, more than a namespace LAN holds: the tool host's
// eth0, eth1, ... (198.18.0.1, .2, ... /24) each a cable straight to a unit host of its own,
// every unit at 198.18.0.111, as new units leave the factory at one address. A unit is a
// simulator started on demand; unplugged is its cable's end down. Names are
// "<prefix>-<pid>-cable-..."; the destructor removes every namespace it made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SimulatedDevice.h"
#include "support/TempDir.h"

namespace zubrel::bench {

class CabledStation {
public:
    static constexpr const char* kUnitAddress = "198.18.0.111";
    static constexpr int kMostPorts = 32;

    CabledStation(const std::string& prefix, int ports);
    ~CabledStation();
    CabledStation(const CabledStation&) = delete;
    CabledStation& operator=(const CabledStation&) = delete;

    // Empty once built, else the command that failed.
    const std::string& Error() const { return error_; }
    int Ports() const { return static_cast<int>(units_.size()); }
    const std::string& ToolNamespace() const { return tool_; }
    std::string PortName(int port) const { return "eth" + std::to_string(port); }  // 0-based
    const std::string& Folder() const { return folderPath_; }

    // A simulator behind every port, answering after 1 ms; false when one did not start.
    bool StartUnits();
    // The unit behind `port` pulled, or plugged back as a new unit: a new link-layer address.
    bool Unplug(int port);
    bool PlugNewUnit(int port);
    // The cable behind `port` in again, the unit's link-layer address as it was.
    bool Plug(int port);
    // The unit's side of the cable takes `mac`, its link up or down as it is (a unit swapped
    // behind a switch: the port keeps its link).
    bool SetUnitMac(int port, const std::string& mac);
    std::string UnitNamespace(int port) const;
    // The tool host's address on `port`, and the link-layer address of its end of the cable.
    std::string HostAddress(int port) const { return "198.18.0." + std::to_string(port + 1); }
    std::string ToolPortMac(int port) const;

private:
    bool Ip(const std::vector<std::string>& arguments);

    zubrel::testing::TempDir folder_;
    std::string folderPath_;
    std::string base_;
    std::string tool_;
    std::vector<std::string> created_;
    std::vector<std::unique_ptr<zubrel::e2e::SimulatedDevice>> units_;
    std::vector<int> plugged_;  // units plugged into each port so far
    std::string error_;
};

}  // namespace zubrel::bench
