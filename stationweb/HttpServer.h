// The HTTP server that carries requests to the StationApi and streams the StationFeed, on a
// thread of its own; bounded so that no one can crowd out an honest client: the request line
// and headers, the body, the time a whole request may take, the connections in all and from
// one address, the event streams apart from them; an idle connection is closed. One
// implementation per platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/ServiceSettings.h"
#include "stationweb/StationApi.h"
#include "stationweb/StationFeed.h"

namespace zubrel::stationweb {

struct ServerBounds {
    unsigned connections = 256;  // at once; further ones are closed at once
    // From one address: well below `connections`, so that a handful of machines holding all
    // they may still leave room for everyone else.
    unsigned perAddress = 8;
    // Event streams, of the connections, so that pages held open cannot take the room that
    // requests need; one more is answered 503.
    unsigned streams = 32;
    unsigned streamsPerAddress = 4;
    // A comment to every stream this often, so that a page gone is noticed (its write fails)
    // and its place given back even while the station has nothing new to say.
    unsigned streamKeepAliveSeconds = 15;
    unsigned idleSeconds = 10;     // a connection that sends or takes nothing for this long
    unsigned requestSeconds = 10;  // a whole request, headers and body, however it trickles
    std::size_t headerBytes = 16384;  // the request line and headers; more: 431 or closed
};

class HttpServer {
public:
    virtual ~HttpServer() = default;
    // Streams end, connections close; then no call reaches the API.
    virtual void Stop() = 0;
};

// Listens on `listen` and serves `api` and `feed` until stopped; nothing, with the reason in
// `why`, when it cannot listen (the port taken, an address the machine does not have, a port
// below 1024 without the privilege).
std::unique_ptr<HttpServer> StartHttpServer(const station::ListenAddress& listen,
                                            const StationApi& api, StationFeed& feed,
                                            std::string& why, ServerBounds bounds = {});

// The names this machine answers to, for the Host check.
std::vector<std::string> MachineNames();

}  // namespace zubrel::stationweb
