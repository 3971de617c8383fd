// The HTTP server with GNU libmicrohttpd: one polling thread (epoll) for every connection, a
// stream suspended while it has nothing to send and resumed by the feed.
#include "stationweb/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

namespace zubrel::stationweb {

namespace {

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
    std::uint64_t cursor = 0;
    std::string pending;
    std::size_t sent = 0;
};

MHD_Result TakeValue(void* into, MHD_ValueKind, const char* key, const char* value) {
    auto& values = *static_cast<std::map<std::string, std::string>*>(into);
    std::string name = key != nullptr ? key : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    values[name] = value != nullptr ? value : "";
    return MHD_YES;
}

class MicroHttpdServer final : public HttpServer {
public:
    MicroHttpdServer(const StationApi& api, StationFeed& feed) : api_(api), feed_(feed) {}
    ~MicroHttpdServer() override { Stop(); }

    bool Listen(const station::ListenAddress& listen, const ServerBounds& bounds,
                std::string& why) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(listen.port));
        if (::inet_pton(AF_INET, listen.address.c_str(), &address.sin_addr) != 1) {
            why = "--listen: " + listen.address + " is not an IPv4 address";
            return false;
        }
        daemon_ = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME,
            static_cast<std::uint16_t>(listen.port), nullptr, nullptr, &MicroHttpdServer::Handle,
            this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, bounds.connections,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, bounds.perAddress, MHD_OPTION_CONNECTION_TIMEOUT,
            bounds.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, bounds.headerBytes,
            MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED,
            &MicroHttpdServer::Completed, this, MHD_OPTION_END);
        if (daemon_ == nullptr) {
            why = "cannot listen on " + listen.address + ":" + std::to_string(listen.port) +
                  " (the port taken, or an address this machine does not have)";
            return false;
        }
        return true;
    }

    void Stop() override {
        if (daemon_ == nullptr) return;
        feed_.Stop();  // no more frames, nor a resume from the feed's thread
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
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
    static MHD_Result Handle(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char* /*version*/, const char* upload,
                             size_t* uploadSize, void** state) {
        auto* server = static_cast<MicroHttpdServer*>(self);
        auto* arriving = static_cast<Arriving*>(*state);
        if (arriving == nullptr) {
            arriving = new Arriving();
            *state = arriving;
            arriving->request.method = method;
            arriving->request.path = url;
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &TakeValue,
                                      &arriving->request.headers);
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &TakeValue,
                                      &arriving->request.query);
            // A body announced longer than any request takes is refused before it is read.
            const auto length = arriving->request.headers.find("content-length");
            if (length != arriving->request.headers.end() &&
                (length->second.size() > 9 ||
                 std::strtoul(length->second.c_str(), nullptr, 10) > kLongestBody)) {
                arriving->request.body.assign(kLongestBody + 1, '\0');
                return server->Queue(connection, server->api_.Answer(arriving->request));
            }
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            std::string& body = arriving->request.body;
            body.append(upload, std::min(*uploadSize, kLongestBody + 1 -
                                                          std::min(body.size(), kLongestBody + 1)));
            *uploadSize = 0;
            return MHD_YES;
        }
        return server->Queue(connection, server->api_.Answer(arriving->request));
    }

    MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer) {
        MHD_Response* response = nullptr;
        if (answer.eventStream && answer.status == 200) {
            auto* stream = new Stream();
            stream->server = this;
            stream->connection = connection;
            stream->cursor = feed_.Latest();
            stream->pending = answer.body;
            response = MHD_create_response_from_callback(
                MHD_SIZE_UNKNOWN, 16384, &MicroHttpdServer::Read, stream, &MicroHttpdServer::Free);
            feed_.Watch(+1);
        } else {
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
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return queued;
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
            if (!server.feed_.Next(stream->cursor, stream->pending)) {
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

    static void Free(void* state) {
        auto* stream = static_cast<Stream*>(state);
        stream->server->feed_.Watch(-1);
        delete stream;
    }

    static void Completed(void* /*self*/, MHD_Connection*, void** state,
                          MHD_RequestTerminationCode) {
        delete static_cast<Arriving*>(*state);
        *state = nullptr;
    }

    const StationApi& api_;
    StationFeed& feed_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex mutex_;
    std::set<MHD_Connection*> suspended_;
    bool stopping_ = false;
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
