// Opening the simulator's sockets on the address and port it was given.
#include "BoundSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "SimulatorOptions.h"

namespace devicesim {

BoundSocket OpenBoundSocket(int type, const std::string& address, std::uint16_t port, EventLog& log,
                            const char* role) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        log.Write("%s: socket failed: %s", role, std::strerror(errno));
        return {};
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        log.Write("%s: bad bind address %s", role, address.c_str());
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        const std::string hint =
            BindRefusedHint(error, port, type == SOCK_DGRAM ? "--udp-port" : "--tcp-port");
        log.Write("%s: bind %s:%u failed: %s%s%s", role, address.c_str(), port,
                  std::strerror(error), hint.empty() ? "" : "; ", hint.c_str());
        return {};
    }
    socklen_t size = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
    return {std::move(fd), ntohs(local.sin_port)};
}

}  // namespace devicesim
