// Built with `ip`, each veth made straight inside its namespaces, so nothing appears in the
// machine's own namespace.
#include "CabledStation.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Subprocess.h"

namespace zubrel::bench {

using zubrel::e2e::Subprocess;

CabledStation::CabledStation(const std::string& prefix, int ports)
    : folderPath_(folder_.File("")),
      base_(prefix + "-" + std::to_string(::getpid()) + "-cable"),
      tool_(base_ + "-tool") {
    if (ports < 1 || ports > kMostPorts) {
        error_ = "a cabled station has 1 to 32 ports, not " + std::to_string(ports);
        return;
    }
    if (Ip({"netns", "add", tool_})) created_.push_back(tool_);
    Ip({"-n", tool_, "link", "set", "lo", "up"});
    for (int port = 0; port < ports; ++port) {
        const std::string unit = UnitNamespace(port);
        if (Ip({"netns", "add", unit})) created_.push_back(unit);
        Ip({"-n", unit, "link", "set", "lo", "up"});
        Ip({"-n", tool_, "link", "add", PortName(port), "type", "veth", "peer", "name", "eth0",
            "netns", unit});
        Ip({"-n", tool_, "addr", "add", "198.18.0." + std::to_string(port + 1) + "/24", "brd", "+",
            "dev", PortName(port)});
        Ip({"-n", tool_, "link", "set", PortName(port), "up"});
        Ip({"-n", unit, "addr", "add", std::string(kUnitAddress) + "/24", "dev", "eth0"});
        Ip({"-n", unit, "link", "set", "eth0", "up"});
        units_.push_back(std::make_unique<zubrel::e2e::SimulatedDevice>(
            ZUBREL32_DEVICESIM, folderPath_, "unit" + std::to_string(port)));
        plugged_.push_back(1);
    }
    // The answers to every port's address come from one address through any port.
    Ip({"netns", "exec", tool_, "sh", "-c",
        "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done"});
}

CabledStation::~CabledStation() {
    units_.clear();
    for (const std::string& name : created_) {
        // A process still inside keeps the namespace alive after its name is gone.
        std::string pids;
        Subprocess::Run({"ip", "netns", "pids", name}, &pids);
        for (std::size_t at = 0; at < pids.size();) {
            const long pid = std::strtol(pids.c_str() + at, nullptr, 10);
            if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
            const std::size_t end = pids.find('\n', at);
            at = end == std::string::npos ? pids.size() : end + 1;
        }
        Subprocess::Run({"ip", "netns", "del", name});
    }
}

bool CabledStation::StartUnits() {
    for (int port = 0; port < Ports(); ++port) {
        if (!units_[static_cast<std::size_t>(port)]->Start(UnitNamespace(port),
                                                           {"--delay-ms", "1"})) {
            error_ = "the simulator behind " + PortName(port) + " did not start";
            return false;
        }
    }
    return true;
}

// Unplug and PlugNewUnit run on threads of their own, a port each: they touch only their port.
bool CabledStation::Unplug(int port) {
    return Subprocess::Run({"ip", "-n", UnitNamespace(port), "link", "set", "eth0", "down"}) == 0;
}

bool CabledStation::PlugNewUnit(int port) {
    const int unit = ++plugged_.at(static_cast<std::size_t>(port));
    // Locally administered: 02:5a, the port, the unit's number on it.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:5a:%02x:%02x:%02x:%02x", port, (unit >> 16) & 0xff,
                  (unit >> 8) & 0xff, unit & 0xff);
    return Subprocess::Run(
               {"ip", "-n", UnitNamespace(port), "link", "set", "eth0", "address", mac}) == 0 &&
           Subprocess::Run({"ip", "-n", UnitNamespace(port), "link", "set", "eth0", "up"}) == 0;
}

bool CabledStation::Plug(int port) {
    return Subprocess::Run({"ip", "-n", UnitNamespace(port), "link", "set", "eth0", "up"}) == 0;
}

bool CabledStation::SetUnitMac(int port, const std::string& mac) {
    return Subprocess::Run(
               {"ip", "-n", UnitNamespace(port), "link", "set", "eth0", "address", mac}) == 0;
}

std::string CabledStation::ToolPortMac(int port) const {
    std::string shown;
    if (Subprocess::Run({"ip", "-n", tool_, "-o", "link", "show", PortName(port)}, &shown) != 0) {
        return {};
    }
    const std::size_t at = shown.find("link/ether ");
    return at == std::string::npos ? std::string() : shown.substr(at + 11, 17);
}

bool CabledStation::Ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Subprocess::Step(argv, error_);
}

std::string CabledStation::UnitNamespace(int port) const {
    return base_ + "-unit" + std::to_string(port);
}

}  // namespace zubrel::bench
