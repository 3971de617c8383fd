// Windows has no HTTP server library of the kind Debian's build uses: no page there.
#include "stationweb/HttpServer.h"

namespace zubrel::stationweb {

std::unique_ptr<HttpServer> StartHttpServer(const station::ListenAddress&, const StationApi&,
                                            StationFeed&, std::string& why, ServerBounds) {
    why = "--listen: the station's page is served by the Linux program only";
    return nullptr;
}

std::vector<std::string> MachineNames() { return {}; }

}  // namespace zubrel::stationweb
