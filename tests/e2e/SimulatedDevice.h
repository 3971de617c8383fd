// One zubrel32-devicesim process inside a device namespace, on the real ports 36 and 80, with
// its log, received payload and captured probe in a scratch folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace zubrel::e2e {

class SimulatedDevice {
public:
    // `folder` holds the device's files; `name` tells them (and its log lines) apart.
    SimulatedDevice(std::string simulatorPath, std::string folder, std::string name);

    // Starts the simulator inside `netns` with the extra options; waits until it listens.
    bool Start(const std::string& netns, const std::vector<std::string>& options);
    void Stop() { process_.Stop(); }
    // Stops it and removes its files, so the next case starts with a clean log.
    void Forget();

    // The payload of the last complete transfer, the last probe received, and the log so far.
    std::vector<std::uint8_t> Payload() const { return ReadFile(PayloadPath()); }
    std::vector<std::uint8_t> Probe() const { return ReadFile(ProbePath()); }
    std::string Log() const;
    bool HasPayload() const;
    // Sessions the device has accepted so far, by its log.
    int Connections() const;

private:
    static std::vector<std::uint8_t> ReadFile(const std::string& path);
    std::string PayloadPath() const { return folder_ + "/" + name_ + ".payload"; }
    std::string ProbePath() const { return folder_ + "/" + name_ + ".probe"; }
    std::string LogPath() const { return folder_ + "/" + name_ + ".log"; }
    std::string ReadyPath() const { return folder_ + "/" + name_ + ".ready"; }

    std::string simulator_;
    std::string folder_;
    std::string name_;
    Subprocess process_;
};

}  // namespace zubrel::e2e
