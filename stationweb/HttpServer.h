// The HTTP server that carries requests to the StationApi and streams the StationFeed, on a
// thread of its own; bounded: the request line and headers, the body, the connections, and
// an idle or slow connection is closed. One implementation per platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/ServiceSettings.h"
#include "stationweb/StationApi.h"
#include "stationweb/StationFeed.h"

namespace zubrel::stationweb {

struct ServerBounds {
    unsigned connections = 64;        // at once; further ones are closed at once
    unsigned perAddress = 32;         // from one address
    unsigned idleSeconds = 10;        // a connection that sends or takes nothing for this long
    std::size_t headerBytes = 16384;  // the request line and headers; more: 431 or closed
};

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // Streams end, connections close; then no call reaches the API.
    virtual void Stop() = 0;
};

// Listens on `listen` and serves `api` and `feed` until stopped; nothing, with the reason in
// `why`, when it cannot listen (the port taken, an address the machine does not have).
std::unique_ptr<HttpServer> StartHttpServer(const station::ListenAddress& listen,
                                            const StationApi& api, StationFeed& feed,
                                            std::string& why, ServerBounds bounds = {});

// The names this machine answers to, for the Host check.
std::vector<std::string> MachineNames();

}  // namespace zubrel::stationweb
