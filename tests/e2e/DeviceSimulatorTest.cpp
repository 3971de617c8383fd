// The simulator itself, on loopback (no root needed): it answers only the real probe, and it
// closes a session without a login reply when the tool's lines differ by a single byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Subprocess.h"
#include "support/OwnedFd.h"
#include "support/TempDir.h"

namespace {

using zubrel::e2e::Subprocess;

using Fd = zubrel::testing::OwnedFd;

// Takes the port in host byte order, as Start reads it from the ready file, and converts port and
// address to network order here, so callers pass the plain number.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A file that does not exist yet reads as an empty string, the same as an empty file. Start and
// Logged depend on this, since they poll files that the simulator may not have created yet.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One simulator on 127.0.0.1 with ports of the stack's choosing.
class DeviceSimulatorTest : public ::testing::Test {
protected:
    // Port 0 makes the kernel pick free ports, so the tests cannot collide with each other or with
    // a service on the host. The function returns void because the ASSERT macros return from the
    // function they stand in.
    void Start(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {ZUBREL32_DEVICESIM,
                                         "--bind",
                                         "127.0.0.1",
                                         "--udp-port",
                                         "0",
                                         "--tcp-port",
                                         "0",
                                         "--ready-file",
                                         folder_.File("ready"),
                                         "--payload-out",
                                         folder_.File("payload")};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(simulator_.Start(argv, folder_.File("log")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Any content in the ready file counts as the signal that the simulator runs. The deadline
        // turns a simulator that dies at once into a failure after 5 s instead of an endless wait.
        while (ReadText(folder_.File("ready")).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the simulator did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::istringstream ports(ReadText(folder_.File("ready")));
        // The ready file holds two words, the UDP one first. Each has four characters before its
        // number, which substr(4) drops: a word of the form xxxx40123 gives 40123.
        std::string udp, tcp;
        ports >> udp >> tcp;
        udpPort_ = static_cast<std::uint16_t>(std::stoi(udp.substr(4)));
        tcpPort_ = static_cast<std::uint16_t>(std::stoi(tcp.substr(4)));
    }

    // Sends `datagram` to the discovery port; returns every answer within 300 ms.
    std::vector<std::vector<std::uint8_t>> Ask(const std::vector<std::uint8_t>& datagram) {
        Fd socket(::socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in device = Loopback(udpPort_);
        ::sendto(socket.get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&device), sizeof device);
        std::vector<std::vector<std::uint8_t>> answers;
        pollfd entry{socket.get(), POLLIN, 0};
        // The 300 ms start again with each answer, so the loop ends at the first gap of that
        // length. A test that expects no answer therefore takes the whole 300 ms.
        while (::poll(&entry, 1, 300) > 0) {
            std::vector<std::uint8_t> answer(128);
            // Cuts the buffer to the bytes received; otherwise a 20-byte answer would compare as
            // 128 bytes and differ from the probe. A failed receive gives -1, which is raised to 0
            // and kept as an empty answer, so it still shows in the result.
            answer.resize(static_cast<std::size_t>(
                std::max<ssize_t>(0, ::recv(socket.get(), answer.data(), answer.size(), 0))));
            answers.push_back(answer);
        }
        return answers;
    }

    // Opens a session, sends `lines` and returns all the device answers until it closes.
    std::string Converse(const std::string& lines) {
        Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in device = Loopback(tcpPort_);
        // The text returned for a failed connect is one no test expects as a reply, so the
        // comparison in the test fails and shows the cause.
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&device), sizeof device)) {
            return "<no connection>";
        }
        ::send(socket.get(), lines.data(), lines.size(), MSG_NOSIGNAL);
        // Done sending: the device sees the tool close once it has read everything.
        ::shutdown(socket.get(), SHUT_WR);
        std::string reply;
        char buffer[64];
        // Reads until the device closes (0) or the connection fails (-1) and keeps what came
        // before. There is no time limit here, so a device that holds the connection needs the
        // polling loop of the stall test instead.
        ssize_t n = 0;
        while ((n = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
        return reply;
    }

    // Stops the simulator before reading, so it belongs after the last exchange of a test. Logged
    // is the one to use while the simulator must go on running.
    std::string Log() {
        simulator_.Stop();
        return ReadText(folder_.File("log"));
    }

    // True once the running simulator's log holds `text`; false after 2 s without it.
    bool Logged(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (ReadText(folder_.File("log")).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Members are destroyed in reverse order, so the simulator goes before the folder that holds
    // its log, ready file and payload.
    zubrel::testing::TempDir folder_;
    Subprocess simulator_;
    std::uint16_t udpPort_ = 0;
    std::uint16_t tcpPort_ = 0;
};

// Serves as both question and expected answer, since the device sends the same 20 bytes back.
const std::vector<std::uint8_t> kProbe = {0x43, 0x21, 0x30, 0x39, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0};

TEST_F(DeviceSimulatorTest, AnswersTheProbeWithTheSameFourBytesAndSixteenZeros) {
    Start();
    EXPECT_EQ(Ask(kProbe), std::vector<std::vector<std::uint8_t>>{kProbe});
}

TEST_F(DeviceSimulatorTest, DoesNotAnswerADatagramThatIsNotTheProbe) {
    Start();
    std::vector<std::uint8_t> other = kProbe;
    // Changes the last of the 20 bytes and leaves the first 19 right, so a simulator that compared
    // just the start of the datagram would answer and fail the test.
    other[19] = 1;
    EXPECT_TRUE(Ask(other).empty());
    // The log line proves that the datagram arrived and was turned down; silence alone could also
    // mean that it was lost.
    EXPECT_NE(Log().find("NOT the expected probe"), std::string::npos);
}

TEST_F(DeviceSimulatorTest, TakesAWholeSessionAndKeepsThePayload) {
    Start({"--sessions", "1"});
    std::string blocks(512, '\0');
    // 7 is odd, so every run of 256 bytes holds each byte value once, zero, CR and LF included: i
    // = 2 gives 14, i = 37 gives 259, stored as 3. Payload bytes treated as text would show up in
    // the comparison.
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<char>(i * 7);
    const std::string reply =
        Converse("GET /Program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n512\r\n" + blocks);
    // After the login reply comes one space and CR for each block of 256 bytes, here 512 / 256 =
    // 2, and then the closing line.
    EXPECT_EQ(reply, "Login OK\r\n \r \rFlash done\r\n");
    EXPECT_EQ(ReadText(folder_.File("payload")), blocks);
}

// One conversation that goes wrong: `reply` is what the device still sends before it closes, and
// `logged` is a part of its log. `name` becomes part of the test's name, so it may hold letters,
// digits and underscores.
struct Mismatch {
    const char* name;
    std::string sent;
    std::string reply;
    const char* logged;
};

class DeviceSimulatorMismatchTest : public DeviceSimulatorTest,
                                    public ::testing::WithParamInterface<Mismatch> {};

TEST_P(DeviceSimulatorMismatchTest, ClosesAtTheLineThatDiffersAndLogsIt) {
    Start();
    const std::string reply = Converse(GetParam().sent);
    const std::string log = Log();
    EXPECT_EQ(reply, GetParam().reply);
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
    // Searches for the first ten letters, which the right password and the one with a changed last
    // letter share, so neither may appear in the log.
    EXPECT_EQ(log.find("queuewarbl"), std::string::npos) << "the log shows a password";
    // The file must not even exist: a session that fails before its blocks leaves no payload
    // behind.
    EXPECT_FALSE(std::ifstream(folder_.File("payload")).good());
}

// The first three cases change the case of one letter and get no reply at all, because the login
// reply follows the third line. In the fourth the login passes and the length is the same number
// with a zero in front, which shows that the line is compared as text.
INSTANTIATE_TEST_SUITE_P(
    OneByteOff, DeviceSimulatorMismatchTest,
    ::testing::Values(Mismatch{"request", "GET /program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n", "",
                               "request line mismatch"},
                      Mismatch{"password", "GET /Program.htm\r\n\r\nqueuewarblinG\r\nFlash\r\n", "",
                               "password line mismatch"},
                      Mismatch{"command", "GET /Program.htm\r\n\r\nqueuewarbling\r\nflash\r\n", "",
                               "command line mismatch"},
                      Mismatch{"length",
                               "GET /Program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n0256\r\n",
                               "Login OK\r\n", "length line mismatch"}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

// `options` choose the stage at which the simulator goes silent, and `sent` must hold enough of
// the session to reach that stage.
struct Stall {
    const char* name;
    std::vector<std::string> options;
    std::string sent;
    std::string reply;  // what arrives before the silence
    const char* logged;
};

class DeviceSimulatorStallTest : public DeviceSimulatorTest,
                                 public ::testing::WithParamInterface<Stall> {};

TEST_P(DeviceSimulatorStallTest, GoesSilentAndHoldsTheConnectionUntilTheToolCloses) {
    Start(GetParam().options);
    Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in device = Loopback(tcpPort_);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&device), sizeof device),
              0);
    ::send(socket.get(), GetParam().sent.data(), GetParam().sent.size(), MSG_NOSIGNAL);

    // Everything up to the stage, then 500 ms of silence with the connection still open.
    std::string reply;
    // Tells the two ends of the loop apart: a closed connection also wakes poll, but recv then
    // returns 0 or less, while a device that holds the connection lets the 500 ms run out with
    // this still false.
    bool closed = false;
    pollfd entry{socket.get(), POLLIN, 0};
    while (!closed && ::poll(&entry, 1, 500) > 0) {
        char buffer[64];
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        closed = n <= 0;
        if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply, GetParam().reply);
    EXPECT_FALSE(closed) << "the device closed the connection instead of holding it";
    // Logged leaves the simulator running, which the check after the shutdown needs. Log, which
    // stops it, is evaluated just when the expectation fails.
    EXPECT_TRUE(Logged(GetParam().logged)) << Log();

    ::shutdown(socket.get(), SHUT_RDWR);
    EXPECT_TRUE(Logged("the tool closed the stalled connection")) << Log();
}

// Ends after the command line, so each stall case adds what its stage needs: nothing, a length, or
// a length and one full block.
const std::string kLogin = "GET /Program.htm\r\n\r\nqueuewarbling\r\nFlash\r\n";

// Blocks count from 0, so the last case stalls on the very first one: its 256 bytes are taken, but
// the space and CR that would accept them do not arrive.
INSTANTIATE_TEST_SUITE_P(
    Stages, DeviceSimulatorStallTest,
    ::testing::Values(Stall{"BeforeTheLoginReply",
                            {"--stall-after", "command"},
                            kLogin,
                            "",
                            "going silent after the command"},
                      Stall{"AfterTheLoginReply",
                            {"--stall-after", "login"},
                            kLogin + "512\r\n",
                            "Login OK\r\n",
                            "going silent after the login"},
                      Stall{"AtABlock",
                            {"--stall-at", "0"},
                            kLogin + "256\r\n" + std::string(256, 'x'),
                            "Login OK\r\n",
                            "block 0 received; no answer, holding the connection"}),
    [](const ::testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

}  // namespace
