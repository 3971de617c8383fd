// Blocking POSIX calls only, so the figure is what the network and the device cost.
#include "RawFlashClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/OwnedFd.h"

namespace zubrel::bench {

namespace {

// Holds one flash session over a TCP connection, each step waiting for the one before it. Flash
// sends its lines and blocks through SendAll, which repeats partial and interrupted sends, and
// takes the answers through ReceiveSome. MSG_NOSIGNAL makes a closed connection a false result
// instead of a SIGPIPE that would end the program.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendText(int fd, const std::string& text) {
    return SendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Returns what has arrived, possibly less than limit; 0 means the device closed the connection.
ssize_t ReceiveSome(int fd, std::uint8_t* buffer, std::size_t limit) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, limit, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

bool RawFlashClient::Flash(const std::string& address, std::uint16_t port,
                           const std::string& password, const std::vector<std::uint8_t>& image,
                           std::int32_t payloadLength) {
    const zubrel::testing::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(port);
    if (socket.get() < 0 || ::inet_pton(AF_INET, address.c_str(), &device.sin_addr) != 1 ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0) {
        return false;
    }
    std::uint8_t answer[16];
    // The three lines go out without a pause; only the length line waits for the login reply.
    if (!SendText(socket.get(), "GET /Program.htm\r\n\r\n") ||
        !SendText(socket.get(), password + "\r\n") || !SendText(socket.get(), "Flash\r\n") ||
        ReceiveSome(socket.get(), answer, 16) <= 0 ||
        !SendText(socket.get(), std::to_string(payloadLength) + "\r\n")) {
        return false;
    }
    // Zeros follow a shorter image, and a longer one is cut.
    std::vector<std::uint8_t> buffer(131072 + 16, 0);
    for (std::size_t i = 0; i < image.size() && i < buffer.size(); ++i) buffer[i] = image[i];
    // A payloadLength of 1040 sends 4 blocks, at 16, 272, 528 and 784. It must not exceed 131088,
    // the buffer's size.
    for (std::int32_t offset = 16; offset < payloadLength; offset += 256) {
        if (!SendAll(socket.get(), buffer.data() + offset, 256) ||
            ReceiveSome(socket.get(), answer, 2) <= 0 || answer[0] != ' ') {
            return false;
        }
    }
    ReceiveSome(socket.get(), answer, 16);
    return true;
}

}  // namespace zubrel::bench
