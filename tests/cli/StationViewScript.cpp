// The station's terminal view fed by a script instead of an engine, for the test on a
// pseudo-terminal: ports in every state with long texts; a failed port typed is flashed again;
// Ctrl+C stops it as it stops a station.
//   zubrel32-station-view-script [PORTS]
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "StationSnapshots.h"
#include "cli/Interrupt.h"
#include "cli/StationView.h"
#include "cli/Terminal.h"

using namespace zubrel;

int main(int argc, char** argv) {
    const int ports = argc > 1 ? std::atoi(argv[1]) : 32;
    cli::Interrupt::Install();
    std::mutex mutex;
    station::StationSnapshot script = testing::SnapshotOfPorts(ports);
    const cli::StationViewSource source{
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            station::StationSnapshot snapshot = script;
            snapshot.stopping = cli::Interrupt::Requested();
            return snapshot;
        },
        [&](const station::StationAction& action) {
            std::lock_guard<std::mutex> lock(mutex);
            for (station::PortSnapshot& port : script.ports) {
                if (port.port != action.port || port.phase != station::PortPhase::Failed) continue;
                port.phase = station::PortPhase::Flashing;
                port.text.clear();
                port.acceptedBytes = 0;
                port.blockAddress = -1;
                return station::ActionResult{true, {}};
            }
            return station::ActionResult{false, {}};
        }};
    cli::StationView view(
        cli::StandardOutputTakesLiveLines() ? cli::ViewKind::Live : cli::ViewKind::Json, source);
    view.Start();
    while (!cli::Interrupt::Requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The stopping station shows for a moment, as running sessions finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    view.Finish();
    return 0;
}
