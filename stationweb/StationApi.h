// The station's page and API as a function from a request to an answer, without sockets: the
// HTTP server (HttpServer) only carries requests here and answers back, so every rule (the
// Host check, the token, the paths and methods, the bounds) is tested as a plain function.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "station/RunningStation.h"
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
    // What the maps cannot hold: a NUL byte in a header, the path or the query (each map
    // holds the text up to it), and the names given more than once (the maps keep the last).
    bool nulByte = false;
    std::set<std::string> repeatedHeaders;
    std::set<std::string> repeatedQuery;
    std::string client;  // the address the request came from
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body is the start of a Server-Sent Events stream, which the server goes on with from
    // the feed (StationFeed).
    bool eventStream = false;
    // The rest of the body after `body`, made as it is sent: an answer that grows with the
    // record.
    AnswerPieces pieces;
};

// The headers every answer carries, the server's own refusals too: no framing by other sites,
// no guessing of types, nothing kept by caches.
void AddSecurityHeaders(HttpResponse& response);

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

// What the network may do, with the token: retry a port's failed unit, stop the station as the
// first Ctrl+C does, give a port's unit its serial. Each is a station's action, its `by` naming
// the client for the record: "api 198.18.0.9".
struct StationControl {
    std::optional<std::string> token;  // none: no control over the network at all
    std::function<station::ActionResult(const station::StationAction& action)> act;
    // Where a refused token is said (the journal), at most once a minute per address, and the
    // clock that minute is read on.
    std::function<void(const std::string& line)> warn;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Control requests refused for their token: counted for /metrics, and said at most once a
// minute per address, with how many since the address's last line.
class TokenFailures {
public:
    // The line to say now for a refusal from `client`; empty while its minute lasts.
    std::string Refused(const std::string& client, std::chrono::steady_clock::time_point now);
    long Count() const;

private:
    struct Said {
        std::chrono::steady_clock::time_point at;
        long since = 0;  // refusals not said yet
    };
    mutable std::mutex mutex_;
    long count_ = 0;
    std::map<std::string, Said> lastSaid_;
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

    // The answer to a request whose body has not come yet, when its headers alone refuse it
    // (the Host, a request read strictly, a body announced too long, the path and method, the
    // token): the server asks before it reads a body or says "100 Continue".
    std::optional<HttpResponse> Screen(const HttpRequest& request) const;

    // A frame of the event stream: the status, named "status".
    std::string StatusFrame() const;

private:
    HttpResponse Control(const HttpRequest& request, const std::string& action) const;
    StationFacts Facts() const;  // with the record's file as written now
    std::optional<HttpResponse> Refusal(const HttpRequest& request) const;
    std::optional<HttpResponse> ControlRefusal(const HttpRequest& request) const;
    HttpResponse Serve(const HttpRequest& request) const;

    StationFacts facts_;
    StationSources sources_;
    StationControl control_;
    station::ListenAddress listen_;
    std::vector<std::string> machineNames_;
    std::shared_ptr<TokenFailures> tokenFailures_ = std::make_shared<TokenFailures>();
};

// A Server-Sent Events frame: `data` on one line (JSON has no line feed), named when `event`
// is not empty.
std::string EventFrame(const std::string& event, const std::string& data);

}  // namespace zubrel::stationweb
