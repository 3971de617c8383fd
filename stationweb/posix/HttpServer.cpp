// The HTTP server with GNU libmicrohttpd: one polling thread (epoll) for every connection, a
// stream suspended while it has nothing to send and resumed by the feed, and a watch thread
// that ends a request still arriving at its deadline (the library's own timeout is an idle one,
// which a header line every few seconds keeps off for hours).
#include "stationweb/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zubrel::stationweb {

namespace {

using Clock = std::chrono::steady_clock;

// How often the watch thread looks at the requests still arriving.
constexpr auto kWatchEvery = std::chrono::milliseconds(200);

class MicroHttpdServer;

// One request as it arrives: its headers first, then its body in pieces.
struct Arriving {
    HttpRequest request;
    bool headersTaken = false;
};

// One event stream: where it stands in the feed and what it has yet to send.
struct Stream {
    MicroHttpdServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    std::string client;
    std::uint64_t cursor = 0;
    std::string pending;
    std::size_t sent = 0;
    unsigned keptAlive = 0;  // the keep-alive round it last sent a comment in
};

// An answer made as it is sent, a piece at a time.
struct Piecewise {
    AnswerPieces pieces;
    std::string pending;
    std::size_t sent = 0;
};

// A connection as the watch thread sees it.
struct Watched {
    int socket = -1;
    std::string client;
    Clock::time_point requestStarted;  // its connection, or the end of its last answer
    bool answering = false;            // a request whole and answered, or a stream
    bool cut = false;
};

std::string Lower(const char* text, std::size_t size) {
    std::string name(text != nullptr ? text : "", text != nullptr ? size : 0);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::string ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr ||
        info->client_addr->sa_family != AF_INET) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    return text;
}

// Where the values of one kind go, and what a strict reader notes on the way.
struct ValuesInto {
    std::map<std::string, std::string>* values;
    std::set<std::string>* repeated;
    bool* nulByte;
};

MHD_Result TakeValue(void* into, MHD_ValueKind, const char* key, size_t keySize,
                     const char* value, size_t valueSize) {
    const auto& target = *static_cast<ValuesInto*>(into);
    // The library counts the bytes it read; a C string that ends sooner held a NUL.
    if ((key != nullptr && std::strlen(key) != keySize) ||
        (value != nullptr && std::strlen(value) != valueSize)) {
        *target.nulByte = true;
    }
    std::string name = Lower(key, keySize);
    if (!target.values->emplace(name, value != nullptr ? value : "").second) {
        target.repeated->insert(name);
        (*target.values)[name] = value != nullptr ? value : "";
    }
    return MHD_YES;
}

// Why a listening socket could not be had, in the words an administrator acts on.
std::string CannotListen(const station::ListenAddress& listen, int error) {
    const std::string where =
        "cannot listen on " + listen.address + ":" + std::to_string(listen.port) + ": ";
    switch (error) {
        case EACCES:
            return where + "a port below 1024 needs root or the capability "
                           "CAP_NET_BIND_SERVICE; give a port from 1024 up, as 8032";
        case EADDRINUSE:
            return where + "the port is taken: another program listens there";
        case EADDRNOTAVAIL:
            return where + "this machine has no address " + listen.address;
        default:
            return where + std::strerror(error);
    }
}

class MicroHttpdServer final : public HttpServer {
public:
    MicroHttpdServer(const StationApi& api, StationFeed& feed) : api_(api), feed_(feed) {}
    ~MicroHttpdServer() override { Stop(); }
    MicroHttpdServer(const MicroHttpdServer&) = delete;
    MicroHttpdServer& operator=(const MicroHttpdServer&) = delete;

    bool Listen(const station::ListenAddress& listen, const ServerBounds& bounds,
                std::string& why) {
        bounds_ = bounds;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(listen.port));
        if (::inet_pton(AF_INET, listen.address.c_str(), &address.sin_addr) != 1) {
            why = "--listen: " + listen.address + " is not an IPv4 address";
            return false;
        }
        // The socket is bound here, so that the reason of a refusal is the system's own.
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        if (socket < 0 || ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket, SOMAXCONN) != 0) {
            why = CannotListen(listen, errno);
            if (socket >= 0) ::close(socket);
            return false;
        }
        daemon_ = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0,
            nullptr, nullptr, &MicroHttpdServer::Handle, this, MHD_OPTION_LISTEN_SOCKET, socket,
            MHD_OPTION_CONNECTION_LIMIT, bounds.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
            bounds.perAddress, MHD_OPTION_CONNECTION_TIMEOUT, bounds.idleSeconds,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, bounds.headerBytes, MHD_OPTION_STRICT_FOR_CLIENT,
            1, MHD_OPTION_URI_LOG_CALLBACK, &MicroHttpdServer::RequestLine, this,
            MHD_OPTION_NOTIFY_CONNECTION, &MicroHttpdServer::Connected, this,
            MHD_OPTION_NOTIFY_COMPLETED, &MicroHttpdServer::Completed, this, MHD_OPTION_END);
        if (daemon_ == nullptr) {
            ::close(socket);
            why = "cannot listen on " + listen.address + ":" + std::to_string(listen.port) +
                  ": the HTTP server did not start";
            return false;
        }
        watch_ = std::thread([this] { WatchRequests(); });
        return true;
    }

    void Stop() override {
        if (daemon_ == nullptr) return;
        feed_.Stop();  // no more frames, nor a resume from the feed's thread
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        {
            std::lock_guard<std::mutex> lock(watchMutex_);
            watchDone_ = true;
        }
        watchWake_.notify_all();
        if (watch_.joinable()) watch_.join();
        ResumeStreams();
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }

    // The feed has new frames: every suspended stream goes on.
    void ResumeStreams() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (MHD_Connection* connection : suspended_) MHD_resume_connection(connection);
        suspended_.clear();
    }

private:
    // The request line is in: the request begins, and its raw target is looked at before the
    // library decodes it into a C string that a %00 would cut short.
    static void* RequestLine(void* /*self*/, const char* uri, MHD_Connection* /*connection*/) {
        auto* arriving = new Arriving();
        const std::string target = uri != nullptr ? uri : "";
        arriving->request.nulByte = Lower(target.c_str(), target.size()).find("%00") !=
                                    std::string::npos;
        return arriving;
    }

    static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char* /*version*/, const char* upload,
                             size_t* uploadSize, void** state) {
        auto* server = static_cast<MicroHttpdServer*>(self);
        auto* arriving = static_cast<Arriving*>(*state);
        if (arriving == nullptr) {
            arriving = new Arriving();
            *state = arriving;
        }
        HttpRequest& request = arriving->request;
        if (!arriving->headersTaken) {
            arriving->headersTaken = true;
            request.method = method;
            request.path = url;
            request.client = ClientAddress(connection);
            ValuesInto headers{&request.headers, &request.repeatedHeaders, &request.nulByte};
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &TakeValue, &headers);
            ValuesInto query{&request.query, &request.repeatedQuery, &request.nulByte};
            MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &TakeValue, &query);
            // Whatever the headers alone refuse is answered before any body is read, and
            // before the library says "100 Continue" to a client that waits for it.
            if (std::optional<HttpResponse> refused = server->api_.Screen(request)) {
                return server->Queue(connection, *refused);
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            std::string& body = request.body;
            body.append(upload, std::min(*uploadSize, kLongestBody + 1 - body.size()));
            *uploadSize = 0;
            // A chunked body announces no length: it is refused once it passes the bound.
            if (body.size() > kLongestBody) {
                RefuseMidBody(connection, server->api_.Answer(request));
                return MHD_NO;
            }
            return MHD_YES;
        }
        return server->Queue(connection, server->api_.Answer(request));
    }

    MHD_Result Queue(MHD_Connection* connection, const HttpResponse& given) {
        HttpResponse answer = given;
        MHD_Response* response = nullptr;
        if (answer.eventStream && answer.status == 200) {
            std::string client = ClientAddress(connection);
            if (!TakeStream(client)) {
                answer = HttpResponse{};
                answer.status = 503;
                answer.contentType = "text/plain; charset=utf-8";
                answer.body = "too many event streams: close a page, or try again shortly\n";
                answer.headers.emplace_back("Retry-After", "5");
                AddSecurityHeaders(answer);
            } else {
                auto* stream = new Stream();
                stream->server = this;
                stream->connection = connection;
                stream->client = std::move(client);
                stream->cursor = feed_.Latest();
                stream->pending = answer.body;
                response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16384,
                                                             &MicroHttpdServer::Read, stream,
                                                             &MicroHttpdServer::Free);
                feed_.Watch(+1);
            }
        }
        if (response == nullptr && answer.pieces) {
            auto* piecewise = new Piecewise();
            piecewise->pieces = answer.pieces;
            piecewise->pending = answer.body;
            response = MHD_create_response_from_callback(
                MHD_SIZE_UNKNOWN, 65536, &MicroHttpdServer::ReadPieces, piecewise,
                [](void* state) { delete static_cast<Piecewise*>(state); });
        } else if (response == nullptr) {
            response = MHD_create_response_from_buffer(
                answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        }
        if (response == nullptr) return MHD_NO;
        if (!answer.contentType.empty()) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    answer.contentType.c_str());
        }
        for (const auto& [name, value] : answer.headers) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
        // A refused request's connection is not kept: whatever else it sends is not read.
        if (answer.status >= 400) MHD_add_response_header(response, "Connection", "close");
        {
            std::lock_guard<std::mutex> lock(watchMutex_);
            const auto watched = watched_.find(connection);
            if (watched != watched_.end()) watched->second.answering = true;
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return queued;
    }

    // The library takes an answer before a body or after its end only, and a chunked body
    // past the bound may have no end: its refusal goes on the socket as it is, and the
    // connection is closed (MHD_NO) without reading on.
    static void RefuseMidBody(MHD_Connection* connection, const HttpResponse& answer) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info == nullptr) return;
        const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(answer.status));
        std::string bytes = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                            (reason != nullptr ? reason : "") + "\r\n";
        bytes += "Content-Type: " + answer.contentType + "\r\n";
        for (const auto& [name, value] : answer.headers) {
            bytes.append(name).append(": ").append(value).append("\r\n");
        }
        bytes += "Content-Length: " + std::to_string(answer.body.size()) +
                 "\r\nConnection: close\r\n\r\n" + answer.body;
        (void)!::send(info->connect_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    // A place for one more event stream from `client`, if the bounds leave one.
    bool TakeStream(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned& fromClient = streamsFrom_[client];
        if (streams_ >= bounds_.streams || fromClient >= bounds_.streamsPerAddress) {
            if (fromClient == 0) streamsFrom_.erase(client);
            return false;
        }
        ++streams_;
        ++fromClient;
        return true;
    }

    void GiveBackStream(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex_);
        --streams_;
        const auto found = streamsFrom_.find(client);
        if (found != streamsFrom_.end() && --found->second == 0) streamsFrom_.erase(found);
    }

    static ssize_t Read(void* state, std::uint64_t /*position*/, char* buffer, size_t room) {
        auto* stream = static_cast<Stream*>(state);
        MicroHttpdServer& server = *stream->server;
        if (stream->sent == stream->pending.size()) {
            stream->pending.clear();
            stream->sent = 0;
            // Under the lock, so that frames that come meanwhile resume this stream.
            std::lock_guard<std::mutex> lock(server.mutex_);
            if (server.stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
            if (!server.feed_.Next(stream->cursor, stream->pending) &&
                stream->keptAlive != server.keepAliveRound_) {
                stream->pending = ":\n\n";
            }
            stream->keptAlive = server.keepAliveRound_;
            if (stream->pending.empty()) {
                server.suspended_.insert(stream->connection);
                MHD_suspend_connection(stream->connection);
                return 0;
            }
        }
        const std::size_t count = std::min(room, stream->pending.size() - stream->sent);
        stream->pending.copy(buffer, count, stream->sent);
        stream->sent += count;
        return static_cast<ssize_t>(count);
    }

    static ssize_t ReadPieces(void* state, std::uint64_t /*position*/, char* buffer,
                              size_t room) {
        auto* piecewise = static_cast<Piecewise*>(state);
        while (piecewise->sent == piecewise->pending.size()) {
            piecewise->pending.clear();
            piecewise->sent = 0;
            if (!piecewise->pieces(piecewise->pending)) return MHD_CONTENT_READER_END_OF_STREAM;
        }
        const std::size_t count = std::min(room, piecewise->pending.size() - piecewise->sent);
        piecewise->pending.copy(buffer, count, piecewise->sent);
        piecewise->sent += count;
        return static_cast<ssize_t>(count);
    }

    static void Free(void* state) {
        auto* stream = static_cast<Stream*>(state);
        stream->server->feed_.Watch(-1);
        stream->server->GiveBackStream(stream->client);
        delete stream;
    }

    static void Connected(void* self, MHD_Connection* connection, void** /*socketState*/,
                          MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<MicroHttpdServer*>(self);
        std::lock_guard<std::mutex> lock(server->watchMutex_);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            server->watched_.erase(connection);
            return;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        Watched watched;
        watched.socket = info != nullptr ? info->connect_fd : -1;
        watched.requestStarted = Clock::now();
        server->watched_[connection] = watched;
    }

    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) {
        delete static_cast<Arriving*>(*state);
        *state = nullptr;
        // The next request on a kept connection has a deadline of its own from now.
        auto* server = static_cast<MicroHttpdServer*>(self);
        std::lock_guard<std::mutex> lock(server->watchMutex_);
        const auto watched = server->watched_.find(connection);
        if (watched != server->watched_.end()) {
            watched->second.answering = false;
            watched->second.requestStarted = Clock::now();
        }
    }

    // A request still arriving at its deadline has its socket shut: the polling thread then
    // sees the end and closes the connection as its own.
    void WatchRequests() {
        const auto deadline = std::chrono::seconds(bounds_.requestSeconds);
        const auto keepAliveEvery = std::chrono::seconds(bounds_.streamKeepAliveSeconds);
        Clock::time_point keptAlive = Clock::now();
        std::unique_lock<std::mutex> lock(watchMutex_);
        while (!watchWake_.wait_for(lock, kWatchEvery, [this] { return watchDone_; })) {
            const Clock::time_point now = Clock::now();
            if (now - keptAlive >= keepAliveEvery) {
                keptAlive = now;
                {
                    std::lock_guard<std::mutex> streams(mutex_);
                    ++keepAliveRound_;
                }
                ResumeStreams();
            }
            for (auto& [connection, watched] : watched_) {
                if (watched.answering || watched.cut || watched.socket < 0 ||
                    now - watched.requestStarted < deadline) {
                    continue;
                }
                ::shutdown(watched.socket, SHUT_RDWR);
                watched.cut = true;
            }
        }
    }

    const StationApi& api_;
    StationFeed& feed_;
    ServerBounds bounds_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex mutex_;  // the streams
    std::set<MHD_Connection*> suspended_;
    unsigned streams_ = 0;
    std::map<std::string, unsigned> streamsFrom_;
    unsigned keepAliveRound_ = 0;
    bool stopping_ = false;
    std::mutex watchMutex_;  // the connections as the watch thread sees them
    std::condition_variable watchWake_;
    std::map<MHD_Connection*, Watched> watched_;
    bool watchDone_ = false;
    std::thread watch_;
};

}  // namespace

std::unique_ptr<HttpServer> StartHttpServer(const station::ListenAddress& listen,
                                            const StationApi& api, StationFeed& feed,
                                            std::string& why, ServerBounds bounds) {
    auto server = std::make_unique<MicroHttpdServer>(api, feed);
    if (!server->Listen(listen, bounds, why)) return nullptr;
    MicroHttpdServer* resumer = server.get();
    feed.Start([&api] { return api.StatusFrame(); }, [resumer] { resumer->ResumeStreams(); });
    return server;
}

std::vector<std::string> MachineNames() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
    const std::string host = name;
    return {host, host + ".local"};
}

}  // namespace zubrel::stationweb
