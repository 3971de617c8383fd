// Target addresses are read the same way by the session's connect and by the choice among
// several answering devices, so both agree on which device a text names.
#include "devicelink/Ipv4Address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

namespace zubrel {

std::optional<std::string> ResolveIpv4(const std::string& address) {
    in_addr found{};
    if (::inet_aton(address.c_str(), &found) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (::getaddrinfo(address.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
            return std::nullopt;
        }
        found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
        ::freeaddrinfo(list);
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &found, text.data(), text.size()) == nullptr) return std::nullopt;
    return std::string(text.data());
}

}  // namespace zubrel
