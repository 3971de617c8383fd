// Starts the simulator through `ip netns exec`, which execs it, so the child's pid is the
// simulator's own and stopping it needs no process search.
#include "SimulatedDevice.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace zubrel::e2e {

// Runs one simulator process and observes it only through four files sharing a folder and name
// prefix. Start clears them, launches the process and polls for the ready file; the readers then
// take payload, probe and log from disk, and the connection count is derived from the log text.
// Stopping alone keeps the files readable, while Forget deletes them too.
SimulatedDevice::SimulatedDevice(std::string simulatorPath, std::string folder, std::string name)
    : simulator_(std::move(simulatorPath)), folder_(std::move(folder)), name_(std::move(name)) {}

void SimulatedDevice::Forget() {
    // Stopped before the unlinks, since a live simulator could create a file again after its
    // removal.
    process_.Stop();
    for (const std::string& path : {PayloadPath(), ProbePath(), LogPath(), ReadyPath()}) {
        ::unlink(path.c_str());
    }
}

bool SimulatedDevice::Start(const std::string& netns, const std::vector<std::string>& options) {
    // A ready file left from an earlier run would end the wait below at once.
    Forget();
    std::vector<std::string> argv = {"ip",        "netns",         "exec",        netns,
                                     simulator_,  "--name",        name_,         "--ready-file",
                                     ReadyPath(), "--payload-out", PayloadPath(), "--probe-out",
                                     ProbePath()};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!process_.Start(argv, LogPath())) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::access(ReadyPath().c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::uint8_t> SimulatedDevice::ReadFile(const std::string& path) {
    // A missing file yields an empty vector, just like an empty one; HasPayload tells the two
    // apart.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SimulatedDevice::HasPayload() const { return ::access(PayloadPath().c_str(), F_OK) == 0; }

int SimulatedDevice::Connections() const {
    const std::string log = Log();
    int count = 0;
    // Each search resumes one past the last match: with matches at 0 and 40 it restarts at 1, then
    // 41, and the count is 2.
    for (auto at = log.find("connection from"); at != std::string::npos;
         at = log.find("connection from", at + 1)) {
        ++count;
    }
    return count;
}

std::string SimulatedDevice::Log() const {
    std::ifstream in(LogPath());
    std::stringstream text;
    // With an empty or missing log this inserts nothing and sets failbit on `text`, but str()
    // still returns "".
    text << in.rdbuf();
    return text.str();
}

}  // namespace zubrel::e2e
