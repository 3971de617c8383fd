// The station's page and API as a function from a request to an answer, without sockets: the
// HTTP server (HttpServer) only carries requests here and answers back, so every rule (the
// Host check, the token, the paths and methods, the bounds) is tested as a plain function.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/ServiceSettings.h"
#include "stationweb/StationDocuments.h"

namespace zubrel::stationweb {

// A request's body is read up to this many bytes; a longer one is answered 413.
constexpr std::size_t kLongestBody = 1024;

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // at most kLongestBody + 1 bytes
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is the start of a Server-Sent Events stream, which the server goes on with from
    // the feed (StationFeed).
    bool eventStream = false;
};

// Where the station's state comes from. Each is called on the server's thread.
struct StationSources {
    std::function<station::StationSnapshot()> snapshot;
    std::function<UnitSeconds()> unitSeconds;
    // The record's lines that `since` (a RecordTime; empty: all) needs, oldest first: every
    // day's file from its day on. Nothing when the record cannot be read.
    std::function<std::unique_ptr<std::istream>(const std::string& since)> record;
    // The record's file written now, when it changes while the station runs; none: the facts'.
    std::function<std::string()> recordPath;
};

// What the network may do, with the token: retry a port's failed unit (false: no failed unit
// there), stop the station as the first Ctrl+C does.
struct StationControl {
    std::optional<std::string> token;  // none: no control over the network at all
    std::function<bool(const std::string& port)> retry;
    std::function<void()> stop;
};

// True when `host` (a Host header) names the listening address or this machine, with the
// listening port: no other name can reach the station from a browser (no DNS rebinding).
// Listening on every address (0.0.0.0), any IPv4 address of the right port is accepted.
bool HostIsAllowed(const std::string& host, const station::ListenAddress& listen,
                   const std::vector<std::string>& machineNames);

// True when `authorization` is "Bearer TOKEN" with this token; the comparison takes as long
// whatever the bytes, so that a guess cannot be timed.
bool BearerMatches(const std::string& authorization, const std::string& token);

class StationApi {
public:
    StationApi(StationFacts facts, StationSources sources, StationControl control,
               station::ListenAddress listen, std::vector<std::string> machineNames);

    HttpResponse Answer(const HttpRequest& request) const;

    // A frame of the event stream: the status, named "status".
    std::string StatusFrame() const;

private:
    HttpResponse Control(const HttpRequest& request, const std::string& action) const;
    StationFacts Facts() const;  // with the record's file as written now

    StationFacts facts_;
    StationSources sources_;
    StationControl control_;
    station::ListenAddress listen_;
    std::vector<std::string> machineNames_;
};

// A Server-Sent Events frame: `data` on one line (JSON has no line feed), named when `event`
// is not empty.
std::string EventFrame(const std::string& event, const std::string& data);

}  // namespace zubrel::stationweb
