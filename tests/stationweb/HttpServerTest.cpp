// The station's HTTP server itself over loopback, clients from several loopback addresses
// (127.0.0.2 and on): floods of slow, idle and never-reading connections beside an honest
// client, a request's deadline, a chunked body past the bound, requests read strictly on the
// wire, the units of a large record streamed, and why it cannot listen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stationweb/HttpServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using zubrel::station::ListenAddress;
using namespace zubrel::stationweb;
using Clock = std::chrono::steady_clock;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// A client's socket, closed at the end.
class Client {
public:
    // Connected from 127.0.0.`from` to the server's port; a client that cannot connect has
    // none (IsOpen false).
    Client(int port, int from) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(from));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(socket_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }
    ~Client() {
        if (socket_ >= 0) ::close(socket_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool IsOpen() const { return socket_ >= 0; }
    bool Send(const std::string& bytes) {
        return socket_ >= 0 && ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(bytes.size());
    }
    // What comes within `limit`, until `enough` bytes or the server's end; `ended` says
    // whether the server ended the connection.
    std::string Receive(std::chrono::milliseconds limit, std::size_t enough = SIZE_MAX,
                        bool* ended = nullptr) {
        std::string got;
        const auto until = Clock::now() + limit;
        if (ended != nullptr) *ended = false;
        while (socket_ >= 0 && got.size() < enough && Clock::now() < until) {
            pollfd ready{socket_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(socket_, buffer, std::min(sizeof buffer, enough - got.size()), 0);
            if (n <= 0) {
                if (ended != nullptr) *ended = true;
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // The status of the answer that comes within `limit`; 0 for none, -1 for a connection
    // closed without one.
    int Status(std::chrono::milliseconds limit = 2000ms) {
        bool ended = false;
        const std::string answer = Receive(limit, 12, &ended);
        if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return ended ? -1 : 0;
        return std::atoi(answer.c_str() + 9);
    }

private:
    int socket_;
};

// A port on loopback that nothing listens on now.
int FreePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::string Request(const std::string& method, const std::string& target, int port,
                    const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\n" + extra + "\r\n";
}

class HttpServerTest : public ::testing::Test {
protected:
    void Start(ServerBounds bounds = {}) {
        port_ = FreePort();
        const ListenAddress listen{"127.0.0.1", port_};
        StationSources sources;
        sources.snapshot = [] {
            zubrel::station::StationSnapshot snapshot;
            snapshot.ports.resize(1);
            snapshot.ports[0].port = "eth0";
            return snapshot;
        };
        sources.unitSeconds = [] { return UnitSeconds{}; };
        const std::string record = record_;
        sources.record = [record](const std::string&) -> std::unique_ptr<std::istream> {
            if (record.empty()) return std::make_unique<std::istringstream>("");
            return std::make_unique<std::ifstream>(record, std::ios::binary);
        };
        StationControl control;
        control.token = kToken;
        control.act = [this](const zubrel::station::StationAction& action) {
            if (action.kind == zubrel::station::StationAction::Kind::Stop) ++stops_;
            return zubrel::station::ActionResult{
                action.kind == zubrel::station::StationAction::Kind::Stop, {}};
        };
        api_ = std::make_unique<StationApi>(StationFacts{"1.2.0", "UNIT.BIN", "ab", record_},
                                            sources, control, listen,
                                            std::vector<std::string>{});
        std::string why;
        server_ = StartHttpServer(listen, *api_, feed_, why, bounds);
        ASSERT_TRUE(server_) << why;
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }

    int port_ = 0;
    std::string record_;
    int stops_ = 0;
    StationFeed feed_;
    std::unique_ptr<StationApi> api_;
    std::unique_ptr<HttpServer> server_;
};

// 200 connections from 18 addresses, each kind that used to lock others out (an idle one, a
// header line now and then, an event stream never read, a chunked body a byte at a time),
// while an honest client asks three times: answered within 2 s each time.
TEST_F(HttpServerTest, anHonestClientIsAnsweredWhileTwoHundredSlowOrIdleConnectionsHold) {
    Start();
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 200; ++i) {
        auto client = std::make_unique<Client>(port_, 2 + i % 18);
        switch (i % 4) {
            case 0:  // idle
                break;
            case 1:
                client->Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(port_) + "\r\n");
                break;
            case 2:
                client->Send(Request("GET", "/api/v1/events", port_));
                break;
            case 3:
                client->Send(Request("POST", "/api/v1/stop", port_,
                                     "Authorization: Bearer " + kToken +
                                         "\r\nTransfer-Encoding: chunked\r\n"));
                break;
        }
        flood.push_back(std::move(client));
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < flood.size(); ++i) {
            if (i % 4 == 1) flood[i]->Send("X-Slow: " + std::to_string(round) + "\r\n");
            if (i % 4 == 3) flood[i]->Send("1\r\nx\r\n");
        }
        const auto asked = Clock::now();
        Client honest(port_, 1);
        ASSERT_TRUE(honest.Send(Request("GET", "/api/v1/status", port_)));
        EXPECT_EQ(honest.Status(2000ms), 200) << "round " << round;
        EXPECT_LT(Clock::now() - asked, 2s) << "round " << round;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(stops_, 0);
}

// However a request trickles, it ends at its deadline: headers a line at a time, a chunked body
// a byte at a time, the second request on a kept connection; an event stream is no request.
TEST_F(HttpServerTest, aRequestThatTricklesIsClosedAtItsDeadline) {
    ServerBounds bounds;
    bounds.requestSeconds = 2;
    bounds.idleSeconds = 30;  // the deadline, not the idle timeout, is what ends them
    Start(bounds);
    Client headers(port_, 2);
    headers.Send("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\n");
    Client body(port_, 3);
    body.Send(Request("POST", "/api/v1/stop", port_,
                      "Authorization: Bearer " + kToken + "\r\nTransfer-Encoding: chunked\r\n"));
    Client kept(port_, 4);
    kept.Send(Request("GET", "/api/v1/status", port_));
    EXPECT_EQ(kept.Status(), 200);
    kept.Receive(300ms);
    kept.Send("GET /api/v1/status HTTP/1.1\r\n");
    Client stream(port_, 5);
    stream.Send(Request("GET", "/api/v1/events", port_));
    EXPECT_EQ(stream.Status(), 200);

    const auto started = Clock::now();
    std::vector<Client*> trickling = {&headers, &body, &kept};
    std::vector<bool> ended(trickling.size(), false);
    while (Clock::now() - started < 5s) {
        for (std::size_t i = 0; i < trickling.size(); ++i) {
            if (ended[i]) continue;
            trickling[i]->Send(i == 1 ? "1\r\nx\r\n" : "X-Slow: 1\r\n");
            bool end = false;
            trickling[i]->Receive(100ms, SIZE_MAX, &end);
            if (end) {
                ended[i] = true;
                EXPECT_GT(Clock::now() - started, 1500ms) << i;
                EXPECT_LT(Clock::now() - started, 3500ms) << i;
            }
        }
        if (std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(ended, std::vector<bool>(trickling.size(), true)) << "headers, body, kept";
    bool streamEnded = false;
    stream.Receive(100ms, SIZE_MAX, &streamEnded);
    EXPECT_FALSE(streamEnded) << "the event stream stays";
    EXPECT_EQ(stops_, 0);
}

// A chunked body announces no length: it is refused with 413 as soon as it passes the bound,
// not read for ever; more event streams than the bound are answered 503.
TEST_F(HttpServerTest, aChunkedBodyPastTheBoundIsRefusedAndStreamsAreBounded) {
    ServerBounds bounds;
    bounds.streams = 3;
    bounds.streamsPerAddress = 2;
    bounds.streamKeepAliveSeconds = 1;
    Start(bounds);
    Client chunked(port_, 2);
    chunked.Send(Request("POST", "/api/v1/stop", port_,
                         "Authorization: Bearer " + kToken + "\r\nTransfer-Encoding: chunked\r\n"));
    int status = 0;
    for (int piece = 0; piece < 8 && status == 0; ++piece) {
        chunked.Send("200\r\n" + std::string(512, 'x') + "\r\n");
        status = chunked.Status(300ms);
    }
    EXPECT_EQ(status, 413);
    EXPECT_EQ(stops_, 0);

    const auto stream = [&](int from) {
        auto client = std::make_unique<Client>(port_, from);
        client->Send(Request("GET", "/api/v1/events", port_));
        return client;
    };
    std::vector<std::unique_ptr<Client>> streams;
    for (const int from : {3, 3, 3, 4, 5}) streams.push_back(stream(from));
    std::vector<int> statuses;
    for (auto& client : streams) statuses.push_back(client->Status());
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 200, 503}));
    // A page gone is noticed at a keep-alive comment, even with nothing new to say.
    streams[0].reset();
    int again = 0;
    for (const auto until = Clock::now() + 5s; again != 200 && Clock::now() < until;) {
        std::this_thread::sleep_for(250ms);
        again = stream(5)->Status();
    }
    EXPECT_EQ(again, 200) << "a closed stream gives its place back";
}

// A stream with nothing new to say is no idle connection: it stays past the idle timeout, and
// gets a comment line now and then, which is how a page gone is found out.
TEST_F(HttpServerTest, anEventStreamOutlivesTheIdleTimeoutWithItsComments) {
    ServerBounds bounds;
    bounds.idleSeconds = 1;
    bounds.streamKeepAliveSeconds = 2;
    Start(bounds);
    Client stream(port_, 2);
    stream.Send(Request("GET", "/api/v1/events", port_));
    EXPECT_EQ(stream.Status(), 200);
    stream.Receive(300ms);
    bool ended = false;
    const std::string later = stream.Receive(3000ms, SIZE_MAX, &ended);
    EXPECT_FALSE(ended);
    EXPECT_NE(later.find(":\n\n"), std::string::npos) << later;
}

// On the wire: what the maps would hide is refused, what the headers refuse is said before
// "100 Continue", and HEAD on the event stream opens none.
TEST_F(HttpServerTest, requestsAreReadStrictlyOnTheWire) {
    Start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    for (const Case& test : {
             Case{"two Host headers",
                  "GET /api/v1/status HTTP/1.1\r\n" + host + "Host: rebind.example:" +
                      std::to_string(port_) + "\r\n\r\n",
                  400},
             Case{"the same Host twice", "GET /api/v1/status HTTP/1.1\r\n" + host + host + "\r\n",
                  400},
             Case{"a NUL in a header's name",
                  Request("GET", "/api/v1/status", port_, std::string("X-A\0B: c\r\n", 10)),
                  400},
             Case{"a NUL in the path", Request("GET", "/api/v1/status%00.css", port_), 400},
             Case{"a NUL in the query", Request("GET", "/api/v1/units?since=2026-12-15%00", port_),
                  400},
             Case{"since twice",
                  Request("GET", "/api/v1/units?since=2026-12-15&since=2026-12-16", port_), 400},
             Case{"a day that is not", Request("GET", "/api/v1/units?since=2027-02-30", port_),
                  400},
             Case{"a time without its zone",
                  Request("GET", "/api/v1/units?since=2027-01-01T00:11", port_), 400},
             Case{"100-continue without the token",
                  Request("POST", "/api/v1/stop", port_,
                          "Expect: 100-continue\r\nContent-Length: 10\r\n"),
                  401},
             Case{"100-continue to another host",
                  "POST /api/v1/stop HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + kToken +
                      "\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
                  400},
             Case{"units", Request("GET", "/api/v1/units?since=2026-12-15", port_), 200},
         }) {
        Client client(port_, 2);
        ASSERT_TRUE(client.Send(test.bytes)) << test.name;
        EXPECT_EQ(client.Status(), test.status) << test.name;
    }
    EXPECT_EQ(stops_, 0);

    Client continued(port_, 2);
    continued.Send(Request("POST", "/api/v1/stop", port_,
                           "Authorization: Bearer " + kToken +
                               "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"));
    EXPECT_EQ(continued.Status(), 100) << "the right token is told to go on";
    continued.Receive(200ms);
    continued.Send("{}");
    EXPECT_EQ(continued.Status(), 202);

    Client head(port_, 3);
    head.Send(Request("HEAD", "/api/v1/events", port_, "Connection: close\r\n"));
    bool ended = false;
    const std::string answer = head.Receive(2000ms, SIZE_MAX, &ended);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find("text/event-stream"), std::string::npos) << answer;
    EXPECT_TRUE(ended) << "no stream held open for a HEAD";
}

// /api/v1/units on a record of 20,000 units (some 6 MB), asked by 64 clients at once that read
// slowly: the server's memory does not grow with the record, and each answer is whole.
TEST_F(HttpServerTest, unitsOfALargeRecordAreStreamedWithoutMemoryGrowingWithIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine, so the process's size says "
                    "nothing here: the normal build measures it";
#endif
    zubrel::testing::TempDir folder;
    record_ = folder.File("station.jsonl");
    {
        std::ofstream out(record_);
        for (int i = 0; i < 20000; ++i) {
            out << R"({"event":"unit-start","interface":"eth0","mac":"02:00:5e:10:00:01","started":"2026-12-15T05:59:00.000Z"})"
                << "\n"
                << R"({"event":"unit","interface":"eth)" << i % 32
                << R"(","mac":"02:00:5e:10:00:01","address":"198.18.0.11","image":"UNIT.BIN","sha256":"5d41402abc4b2a76b9719d911017c592a3b8e6f5d41402abc4b2a76b9719d91","started":"2026-12-15T05:59:00.000Z","ended":"2026-12-15T05:59:30.500Z","outcome":"succeeded","text":"Succeed !! Succeed !! Succeed !! Succeed !! Succeed !! Succeed !! Succeed !!","blocks":16,"bytes":4096})"
                << "\n";
        }
    }
    Start();
    const long before = ResidentKilobytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(port_, 2 + i % 8));
        ASSERT_TRUE(
            clients.back()->Send(Request("GET", "/api/v1/units", port_, "Connection: close\r\n")));
    }
    for (auto& client : clients) EXPECT_EQ(client->Status(5000ms), 200);
    std::this_thread::sleep_for(500ms);  // every answer under way, none read
    const long grown = ResidentKilobytes() - before;
    EXPECT_LT(grown, 48 * 1024) << "kB grown with 64 answers of the record under way";

    clients.resize(1);
    std::string whole = clients[0]->Receive(20000ms);
    const std::size_t start = whole.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    // The chunks' sizes out, the document left.
    std::string document;
    for (std::size_t at = start + 4; at < whole.size();) {
        const std::size_t end = whole.find("\r\n", at);
        const std::size_t size = std::stoul(whole.substr(at, end - at), nullptr, 16);
        if (size == 0) break;
        document += whole.substr(end + 2, size);
        at = end + 2 + size + 2;
    }
    const Json units = Json::parse(document, nullptr, false);
    ASSERT_TRUE(units.is_object()) << document.substr(0, 200);
    EXPECT_EQ(units["units"].size(), 20000u);
}

// Why the server cannot listen is said in the words an administrator acts on: a port taken,
// an address the machine does not have, a port below 1024 for a user without the privilege.
TEST(HttpServerListenTest, eachRefusalSaysItsReason) {
    const ListenAddress loopback{"127.0.0.1", FreePort()};
    StationSources sources;
    sources.snapshot = [] { return zubrel::station::StationSnapshot{}; };
    sources.unitSeconds = [] { return UnitSeconds{}; };
    sources.record = [](const std::string&) { return std::make_unique<std::istringstream>(""); };
    const StationApi api(StationFacts{}, sources, StationControl{}, loopback, {});
    StationFeed feed;
    std::string why;
    std::unique_ptr<HttpServer> first = StartHttpServer(loopback, api, feed, why);
    ASSERT_TRUE(first) << why;
    StationFeed secondFeed;
    EXPECT_FALSE(StartHttpServer(loopback, api, secondFeed, why));
    EXPECT_NE(why.find("the port is taken"), std::string::npos) << why;
    first->Stop();
    StationFeed thirdFeed;
    std::unique_ptr<HttpServer> again = StartHttpServer(loopback, api, thirdFeed, why);
    EXPECT_TRUE(again) << "a stopped server lets its port go: " << why;
    if (again) again->Stop();

    StationFeed elsewhere;
    EXPECT_FALSE(StartHttpServer({"198.18.255.254", loopback.port}, api, elsewhere, why));
    EXPECT_NE(why.find("this machine has no address 198.18.255.254"), std::string::npos) << why;

    // As a user: a child of this test, as nobody when the test runs as root.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        StationFeed lowFeed;
        std::string lowWhy;
        const bool listened = StartHttpServer({"127.0.0.1", 80}, api, lowFeed, lowWhy) != nullptr;
        if (listened) lowWhy = "listened";
        (void)!::write(pipe[1], lowWhy.data(), lowWhy.size());
        ::_exit(listened ? 1 : 0);
    }
    ::close(pipe[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (said == "listened") GTEST_SKIP() << "this machine lets users listen below 1024";
    EXPECT_NE(said.find("a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("taken"), std::string::npos) << said;
}

}  // namespace
