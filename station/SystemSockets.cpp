// The station's sockets on this system: the device link's own.
#include "SystemSockets.h"

#include "station/StationEngine.h"

namespace zubrel::station {

std::unique_ptr<DatagramSocket> SystemProbeSocket() {
    return std::make_unique<SystemDatagramSocket>();
}

std::unique_ptr<StreamSocket> SystemSessionSocket(const std::function<bool()>& aborted) {
    auto socket = std::make_unique<SystemStreamSocket>();
    SystemStreamSocket* raw = socket.get();
    raw->SetWaitHook([raw, aborted] {
        if (aborted()) raw->Close();
    });
    return socket;
}

}  // namespace zubrel::station
