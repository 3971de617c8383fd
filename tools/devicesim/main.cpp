// zubrel32-devicesim: a simulated device for Zubrel32. Discovery answers on one thread, flash
// sessions on the main thread; SIGINT or SIGTERM ends both.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryResponder.h"
#include "EventLog.h"
#include "FlashSessionServer.h"
#include "HeldNeighbours.h"
#include "Pause.h"
#include "SimulatorOptions.h"
#include "UniqueFd.h"

namespace {

std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, because a signal handler can interrupt the program at any point,
// even while a lock is held.
void RequestStop(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    const devicesim::ParseResult parsed =
        devicesim::ParseSimulatorOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const devicesim::SimulatorOptions& options = *parsed.options;
    devicesim::EventLog log(options.name);

    struct sigaction action {};
    action.sa_handler = RequestStop;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Held before the first probe can come, so the device never has to ask.
    std::optional<devicesim::HeldNeighbours> held;
    if (options.neverAsk) {
        held.emplace(*options.neverAsk, log);
        if (!held->Hold()) return 1;
    }
    devicesim::DiscoveryResponder discovery(options, log);
    devicesim::FlashSessionServer session(options, log);
    if (options.discovery && !discovery.Open()) return 1;
    if (options.session && !session.Open()) return 1;
    if (!options.readyFile.empty()) {
        const std::string ports = "udp=" + std::to_string(discovery.Port()) +
                                  " tcp=" + std::to_string(session.Port()) + "\n";
        devicesim::WriteFileAtomically(
            options.readyFile, reinterpret_cast<const std::uint8_t*>(ports.data()), ports.size());
    }

    std::thread discoveryThread;
    if (options.discovery) {
        discoveryThread = std::thread([&] { discovery.Run(stopRequested); });
    }
    if (options.session) {
        session.Run(stopRequested);
        stopRequested.store(true);
    }
    if (discoveryThread.joinable()) discoveryThread.join();
    log.Write("stopped");
    return 0;
}
