// The paths, the methods and the checks of the station's page and API.
#include "stationweb/StationApi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

#include "stationweb/PageAssets.h"

namespace zubrel::stationweb {

namespace {

constexpr char kJson[] = "application/json";
constexpr char kText[] = "text/plain; charset=utf-8";
// The trailing slash is part of the prefix: PortPath takes what stands between it and the path's
// last slash as the port's name.
constexpr char kPortsPrefix[] = "/api/v1/ports/";

// What a port's path asks, by its last piece: /api/v1/ports/NAME/ACTION.
struct PortRoute {
    const char* action;
    station::StationAction::Kind kind;
};
// A new entry opens its path in Refusal at once, but Serve tells the kinds apart by hand: a kind
// it does not test for would be carried out as a retry.
constexpr PortRoute kPortRoutes[] = {{"retry", station::StationAction::Kind::Retry},
                                     {"serial", station::StationAction::Kind::Serial}};

struct PortRequest {
    std::string port;
    // Points into kPortRoutes, which lives as long as the program, so a PortRequest can be copied
    // and kept freely.
    const PortRoute* route;
};

// The port and its action of a path under /api/v1/ports/, if it is one.
std::optional<PortRequest> PortPath(const std::string& path) {
    // sizeof counts the closing NUL, so the prefix is 14 characters long. In
    // "/api/v1/ports/eth0/retry" the last slash stands at 18: the port is characters 14 to 17,
    // "eth0", and the action is "retry".
    const std::size_t prefix = sizeof kPortsPrefix - 1;
    const std::size_t slash = path.rfind('/');
    // "/api/v1/ports/retry" has its last slash at 13 and "/api/v1/ports//retry" at 14. Neither
    // names a port, and the subtraction further down would wrap for the first.
    if (path.compare(0, prefix, kPortsPrefix) != 0 || slash <= prefix) return std::nullopt;
    const std::string action = path.substr(slash + 1);
    for (const PortRoute& route : kPortRoutes) {
        if (action == route.action) return PortRequest{path.substr(prefix, slash - prefix), &route};
    }
    return std::nullopt;
}

// A scanner's or an MES's serial: the body's one line, its line ending dropped.
std::string SerialOfBody(std::string body) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // A line ending in the middle is still there, which is how Refusal tells two serials from one.
    // Serve trims through this function too, so the serial it uses is the one that was checked.
    return body;
}

// std::tolower is undefined for a negative char, so the lambda takes each byte as unsigned: a host
// or header may hold bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The name must be given in lower case, as the map holds it. A missing header and an empty one
// look the same to the caller.
std::string Header(const HttpRequest& request, const std::string& name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

HttpResponse Plain(int status, const std::string& text) {
    HttpResponse response;
    response.status = status;
    response.contentType = kText;
    response.body = text + "\n";
    return response;
}

// Names and texts from outside may hold bytes that are not UTF-8. The default handler would throw
// on them; this one puts the replacement character there and the answer still goes out.
HttpResponse JsonAnswer(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.contentType = kJson;
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return response;
}

// The parser wants an address with a port, so one is added to satisfy it; its reason for a refusal
// is not used.
bool IsIpv4(const std::string& text) {
    std::string why;
    return station::ParseListenAddress(text + ":1", why).has_value();
}

// The page and its assets, by path.
const PageAsset* AssetAt(const std::string& path) {
    for (const PageAsset& asset : PageAssets()) {
        if (path == asset.path) return &asset;
    }
    return nullptr;
}

}  // namespace

// The host is split at its last colon into name and port, and both must fit. With the station on
// port 8080, "Line-3:8080" becomes "line-3" and "8080" and passes if the machine is called
// "LINE-3".
bool HostIsAllowed(const std::string& host, const station::ListenAddress& listen,
                   const std::vector<std::string>& machineNames) {
    std::string name = Lower(host);
    // A client leaves the port out of Host when it is HTTP's default, so a host without one stands
    // for 80.
    std::string port = "80";
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
        port = name.substr(colon + 1);
        name.erase(colon);
    }
    // The ports are compared as text, so "08080" does not match 8080. A missing Host header
    // arrives here as an empty name and is refused too.
    if (port != std::to_string(listen.port) || name.empty()) return false;
    if (name == listen.address) return true;
    if (listen.address == "0.0.0.0" && IsIpv4(name)) return true;
    const bool loopback = listen.address.rfind("127.", 0) == 0 || listen.address == "0.0.0.0";
    if (loopback && (name == "localhost" || name == "127.0.0.1")) return true;
    return std::any_of(machineNames.begin(), machineNames.end(),
                       [&](const std::string& machine) { return Lower(machine) == name; });
}

// The scheme may be in any case, the token must match byte for byte. An empty token matches
// nothing; otherwise "Bearer " with nothing after it would open the control paths.
bool BearerMatches(const std::string& authorization, const std::string& token) {
    constexpr char kScheme[] = "bearer ";
    constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
    if (token.empty() || authorization.size() < kSchemeLength ||
        Lower(authorization.substr(0, kSchemeLength)) != kScheme) {
        return false;
    }
    const std::string given = authorization.substr(kSchemeLength);
    // Every byte of the token is compared, whatever was given: only the length shows.
    unsigned char difference = given.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i) {
        // A shorter guess is filled up with NUL so that the loop runs over the token's full
        // length. Differences are gathered with OR, so a later match cannot undo an earlier
        // mismatch or the length's.
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(other ^ token[i]);
    }
    return difference == 0;
}

// The empty line at the end closes the frame. EventFrame("status", "{}") gives the line "event:
// status", the line "data: {}" and then that empty line.
std::string EventFrame(const std::string& event, const std::string& data) {
    return (event.empty() ? std::string() : "event: " + event + "\n") + "data: " + data + "\n\n";
}

StationApi::StationApi(StationFacts facts, StationSources sources, StationControl control,
                       station::ListenAddress listen, std::vector<std::string> machineNames)
    : facts_(std::move(facts)),
      sources_(std::move(sources)),
      control_(std::move(control)),
      listen_(std::move(listen)),
      machineNames_(std::move(machineNames)) {
    // Taken from the token itself, whatever the caller set, so the status says control is on
    // exactly when ControlRefusal has a token to compare with.
    facts_.control = control_.token.has_value();
}

// Asks for the record's path at each call, because the file can change during a run. Without a
// recordPath source the path given at the start stays.
StationFacts StationApi::Facts() const {
    StationFacts facts = facts_;
    if (sources_.recordPath) facts.recordPath = sources_.recordPath();
    return facts;
}

// The JSON is dumped without indentation: a line break inside it would end the frame's data line
// early.
std::string StationApi::StatusFrame() const {
    return EventFrame("status", StatusJson(sources_.snapshot(), Facts())
                                    .dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Serve runs only when Refusal has found nothing, and it relies on that: it carries out control
// actions without looking at the token or the method again.
HttpResponse StationApi::Answer(const HttpRequest& request) const {
    std::optional<HttpResponse> refused = Refusal(request);
    HttpResponse response = refused ? std::move(*refused) : Serve(request);
    AddSecurityHeaders(response);
    return response;
}

// Runs the same checks on a request that has no body yet. An empty body passes the body checks, so
// Answer has to run them again once it has come. ControlRefusal counts each wrong token it sees,
// so a request refused here should not be handed to Answer as well.
std::optional<HttpResponse> StationApi::Screen(const HttpRequest& request) const {
    std::optional<HttpResponse> refused = Refusal(request);
    if (refused) AddSecurityHeaders(*refused);
    return refused;
}

// The order decides which answer a request with several faults gets: Host first, then the form of
// the request, its length, the path, the method, and the token last. No value means that Serve may
// go ahead.
std::optional<HttpResponse> StationApi::Refusal(const HttpRequest& request) const {
    // One Host, read whole: a second one could name another site than the one checked.
    if (request.repeatedHeaders.count("host") != 0) return Plain(400, "two Host headers");
    if (!HostIsAllowed(Header(request, "host"), listen_, machineNames_)) {
        return Plain(400, "the Host header names neither this station's address nor this machine");
    }
    if (request.nulByte) return Plain(400, "a NUL byte in a header, the path or the query");
    if (!request.repeatedQuery.empty()) {
        // The set is sorted, so with several repeated names the alphabetically first one is
        // reported.
        return Plain(400, *request.repeatedQuery.begin() + " given twice: give it once");
    }
    // The announced length is checked as well as the bytes held, so a long body can be refused
    // before it is read. More than nine digits is too long without converting it, which keeps
    // strtoul far from overflow. "1024" passes and "1025" is refused.
    const std::string length = Header(request, "content-length");
    if (request.body.size() > kLongestBody || length.size() > 9 ||
        (!length.empty() && std::strtoul(length.c_str(), nullptr, 10) > kLongestBody)) {
        return Plain(413, "the body is too long");
    }
    const std::string& path = request.path;
    const bool read = request.method == "GET" || request.method == "HEAD";
    // HTTP asks a 405 answer to name the methods that would do, in an Allow header.
    const auto wrongMethod = [](const char* allowed) {
        HttpResponse answer = Plain(405, std::string("only ") + allowed + " here");
        answer.headers.emplace_back("Allow", allowed);
        return answer;
    };
    if (AssetAt(path) != nullptr || path == "/api/v1/status" || path == "/api/v1/events" ||
        path == "/metrics") {
        if (!read) return wrongMethod("GET, HEAD");
        return std::nullopt;
    }
    if (path == "/api/v1/units") {
        if (!read) return wrongMethod("GET, HEAD");
        // A bad time is refused here with its reason, so Serve can read the same text again
        // without a failure to report.
        if (const auto given = request.query.find("since"); given != request.query.end()) {
            std::string why;
            if (!SinceTime(given->second, why)) return Plain(400, why);
        }
        return std::nullopt;
    }
    if (path == "/api/v1/stop" || path == "/api/v1/drain" || path == "/api/v1/resume" ||
        path == "/api/v1/reload") {
        // The method comes before the token: a GET on a control path gets 405 and is not counted
        // as a token failure.
        if (request.method != "POST") return wrongMethod("POST");
        return ControlRefusal(request);
    }
    if (const std::optional<PortRequest> asked = PortPath(path)) {
        // The ports are looked up as they are now. An unknown one gets 404 before the method and
        // the token are looked at.
        const station::StationSnapshot snapshot = sources_.snapshot();
        const bool known = std::any_of(
            snapshot.ports.begin(), snapshot.ports.end(),
            [&](const station::PortSnapshot& candidate) { return candidate.port == asked->port; });
        if (!known) return Plain(404, "no port " + asked->port + " on this station");
        if (request.method != "POST") return wrongMethod("POST");
        if (std::optional<HttpResponse> refused = ControlRefusal(request)) return refused;
        if (asked->route->kind == station::StationAction::Kind::Serial) {
            const std::string type = Lower(Header(request, "content-type"));
            // Compared by its beginning, so that "text/plain; charset=utf-8" passes too.
            if (type.rfind("text/plain", 0) != 0) {
                return Plain(415, "give the serial as a text/plain body");
            }
            // "A1" with a line ending after it passes. "A1" and "B2" on two lines still hold a
            // line feed after trimming and are refused.
            if (SerialOfBody(request.body).find_first_of("\r\n") != std::string::npos) {
                return Plain(400, "one serial, on one line");
            }
        }
        return std::nullopt;
    }
    return Plain(404, "nothing here: the page is at /, the API under /api/v1/");
}

// Expects a request that Refusal has let through, and tests the paths in turn. A path added to
// Refusal needs its branch here too, or it ends at the PortPath call further down, which would
// have no value to give.
HttpResponse StationApi::Serve(const HttpRequest& request) const {
    const std::string& path = request.path;
    if (const PageAsset* asset = AssetAt(path)) {
        HttpResponse answer;
        answer.contentType = asset->contentType;
        // The size is given, so an asset such as an image may hold NUL bytes.
        answer.body.assign(asset->bytes, asset->size);
        return answer;
    }
    if (path == "/api/v1/status") return JsonAnswer(200, StatusJson(sources_.snapshot(), Facts()));
    if (path == "/api/v1/events") {
        HttpResponse answer;
        answer.contentType = "text/event-stream";
        // HEAD asks what a stream would be, without one to hold open.
        if (request.method == "GET") {
            // The server goes on with the stream after this answer. The first status is already in
            // the body, so the page has something to show at once, and "retry" tells the browser
            // to wait 2000 ms before it connects again.
            answer.eventStream = true;
            answer.body = "retry: 2000\n\n" + StatusFrame();
        }
        return answer;
    }
    if (path == "/api/v1/units") {
        std::string since;
        if (const auto given = request.query.find("since"); given != request.query.end()) {
            std::string why;
            // Refusal has already accepted this text. What is kept is the full form, such as
            // "2026-12-15T00:00:00.000Z" for "2026-12-15", which the unit lines are compared with.
            since = SinceTime(given->second, why).value_or(std::string());
        }
        const auto serialGiven = request.query.find("serial");
        const std::string serial =
            serialGiven == request.query.end() ? std::string() : serialGiven->second;
        // Opened for HEAD as well, so that HEAD reports 503 just as GET would. Both no stream and
        // a stream already in a failed state count as unreadable.
        std::shared_ptr<std::istream> record = sources_.record(since);
        if (!record || !*record) return Plain(503, "the record cannot be read now");
        HttpResponse answer;
        const bool csv = Lower(Header(request, "accept")).find("text/csv") != std::string::npos;
        answer.contentType = csv ? "text/csv; charset=utf-8; header=present" : kJson;
        // The pieces are made after this method has returned, so they take over the stream and
        // their own copies of the filters. HEAD leaves them empty and the record unread.
        if (request.method == "GET") {
            answer.pieces =
                csv ? UnitsCsvPieces(std::move(record), since, serial)
                    : UnitsJsonPieces(std::move(record), since, Facts().recordPath, serial);
        }
        return answer;
    }
    if (path == "/metrics") {
        HttpResponse answer;
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        // The fixed facts are enough here: MetricsText does not print the record's path, the one
        // thing Facts() brings up to date.
        answer.body = MetricsText(sources_.snapshot(), facts_, sources_.unitSeconds()) +
                      "# HELP zubrel32_control_token_failures_total Control requests refused "
                      "for a wrong or missing token.\n"
                      "# TYPE zubrel32_control_token_failures_total counter\n"
                      "zubrel32_control_token_failures_total " +
                      std::to_string(tokenFailures_->Count()) + "\n";
        return answer;
    }
    const std::string by = "api " + request.client;
    if (path == "/api/v1/stop") {
        // 202 says that the stop was asked for, not that the station has stopped.
        control_.act(station::StationAction::Stop(by));
        return JsonAnswer(202, {{"stopping", true}});
    }
    if (path == "/api/v1/reload") {
        const station::ActionResult reloaded = control_.act(station::StationAction::Reload(by));
        // Taken after the reload, so the answer shows the image and the configuration now in
        // force.
        const station::StationSnapshot snapshot = sources_.snapshot();
        if (!reloaded.done) {
            return JsonAnswer(409, {{"reloaded", false}, {"problem", reloaded.text}});
        }
        return JsonAnswer(200, {{"reloaded", true},
                                {"image",
                                 {{"name", snapshot.imageName},
                                  {"path", snapshot.imagePath},
                                  {"sha256", snapshot.imageSha256}}},
                                {"config_sha256", snapshot.configSha256},
                                {"note", "listen and the record take a restart"}});
    }
    if (path == "/api/v1/drain" || path == "/api/v1/resume") {
        const bool drain = path == "/api/v1/drain";
        const station::ActionResult paused = control_.act(
            drain ? station::StationAction::Drain(by) : station::StationAction::Resume(by));
        // "paused" repeats what was asked: true for drain, false for resume. Any text from the
        // station goes along as a problem, still under 202.
        Json answer = {{"paused", drain}};
        if (!paused.text.empty()) answer["problem"] = paused.text;
        return JsonAnswer(202, answer);
    }
    // Dereferenced without a test: Refusal answers 404 to each path that is neither handled above
    // nor a port's.
    const PortRequest asked = *PortPath(path);
    if (asked.route->kind == station::StationAction::Kind::Serial) {
        const std::string serial = SerialOfBody(request.body);
        const station::ActionResult result =
            control_.act(station::StationAction::Serial(asked.port, serial, by));
        if (!result.done) return Plain(409, asked.port + ": " + result.text);
        return JsonAnswer(202, {{"interface", asked.port}, {"serial", serial}});
    }
    if (!control_.act(station::StationAction::Retry(asked.port, by)).done) {
        return Plain(409, asked.port + ": no failed or earlier-passed unit to retry there");
    }
    return JsonAnswer(202, {{"retry", asked.port}});
}

// Without a configured token, control is off and nothing else is checked. The origin comes next,
// so another site's page is turned away before its token is compared or counted.
std::optional<HttpResponse> StationApi::ControlRefusal(const HttpRequest& request) const {
    if (!control_.token) {
        return Plain(403,
                     "no control over the network: the station was started without "
                     "--control-token-file");
    }
    // A browser names the page a request comes from; only the station's own may send one.
    const std::string origin = Header(request, "origin");
    if (!origin.empty() && Lower(origin) != "http://" + Lower(Header(request, "host"))) {
        return Plain(403, "a request from another site's page");
    }
    if (!BearerMatches(Header(request, "authorization"), *control_.token)) {
        // Each failure is counted, but the line is empty while the address's minute lasts. The
        // counter sits behind a shared pointer, so this const method can change it and copies of
        // the object share it.
        const std::string line = tokenFailures_->Refused(request.client, control_.now());
        if (!line.empty() && control_.warn) control_.warn(line);
        HttpResponse answer = Plain(401, "give the control token: Authorization: Bearer TOKEN");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"zubrel32 station\"");
        return answer;
    }
    return std::nullopt;
}

// Appends without looking for headers already there, so it is to be called once per response.
void AddSecurityHeaders(HttpResponse& response) {
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    // With 'self' as the default the browser runs no inline script and applies no inline style:
    // the page's scripts and styles must be assets with paths of their own.
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                                  "form-action 'none'");
}

// Refusals from one address at 0, 10, 20 and 70 seconds give a line for 1 request, two silent
// ones, and at 70 a line for 3: the two held back and the new one.
std::string TokenFailures::Refused(const std::string& client,
                                   std::chrono::steady_clock::time_point now) {
    constexpr auto kMinute = std::chrono::minutes(1);
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the early return, so the metric includes refusals that are not said.
    ++count_;
    // Addresses whose minute is long over are forgotten, so that many of them cost no memory.
    if (lastSaid_.size() > 4096) {
        for (auto it = lastSaid_.begin(); it != lastSaid_.end();) {
            // erase returns the next entry, since the iterator to the erased one can no longer be
            // advanced. An unsaid count goes with its entry; count_ still includes it.
            it = now - it->second.at >= kMinute ? lastSaid_.erase(it) : std::next(it);
        }
    }
    const std::string who = client.empty() ? std::string("an unknown address") : client;
    const auto found = lastSaid_.find(who);
    if (found != lastSaid_.end() && now - found->second.at < kMinute) {
        ++found->second.since;
        return {};
    }
    // The held-back count must be read before the entry is overwritten with a new time and zero.
    const long refused = (found != lastSaid_.end() ? found->second.since : 0) + 1;
    lastSaid_[who] = Said{now, 0};
    return "control refused: " + std::to_string(refused) + " request(s) from " + who +
           " without the right token" + (refused > 1 ? " since its last such line" : "") +
           " (said at most once a minute per address)";
}

long TokenFailures::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace zubrel::stationweb
