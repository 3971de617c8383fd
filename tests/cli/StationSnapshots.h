// Station snapshots as a long day leaves them: ports in every state, long reasons, long names.
#pragma once

#include <string>

#include "station/StationEngine.h"

namespace zubrel::testing {

inline const std::string kLongReason =
    "two units answer through this port: 02:00:5e:10:00:01 and 02:00:5e:10:00:02; unplug one "
    "of them, nothing is sent through this port while both answer";

// `ports` ports eth0, eth1, ...: every sixth failed, refused, gone, flashing, passed or waiting.
inline station::StationSnapshot SnapshotOfPorts(int ports) {
    using station::PortPhase;
    station::StationSnapshot snapshot;
    for (int i = 0; i < ports; ++i) {
        station::PortSnapshot port;
        port.port = "eth" + std::to_string(i);
        switch (i % 6) {
            case 0:
                port.phase = PortPhase::Passed;
                port.mac = "02:00:5e:10:00:" + std::to_string(10 + i % 90);
                port.lastUnitSeconds = 41.2;
                break;
            case 1:
                port.phase = PortPhase::Flashing;
                port.mac = "02:00:5e:10:01:" + std::to_string(10 + i % 90);
                port.acceptedBytes = 45 * 256;
                port.payloadBytes = 100 * 256;
                port.blockAddress = 0x1A00;
                break;
            case 2:
                port.phase = PortPhase::Failed;
                port.mac = "02:00:5e:10:02:" + std::to_string(10 + i % 90);
                port.text = "Incorrect ROM for this product!!";
                break;
            case 3:
                port.phase = PortPhase::Refused;
                port.text = kLongReason;
                break;
            case 4:
                port.phase = PortPhase::Waiting;
                break;
            case 5:
                port.phase = PortPhase::Gone;
                port.text = "the port's interface is not there";
                break;
        }
        snapshot.ports.push_back(port);
    }
    snapshot.passed = 12;
    snapshot.failed = 1;
    snapshot.attempts = 14;
    snapshot.secondsRunning = 1152;
    snapshot.unitsPerHour = 38;
    return snapshot;
}

}  // namespace zubrel::testing
