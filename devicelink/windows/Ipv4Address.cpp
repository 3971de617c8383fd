// Target addresses on Windows, read as on Linux: Windows has no inet_aton, so its forms ("127.1",
// "0x7f.1", octal parts) are read here, and a name goes to getaddrinfo.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "devicelink/Ipv4Address.h"
#include "devicelink/windows/WinSockets.h"

namespace zubrel {

namespace {

// One to four numbers in C notation joined by dots, the last filling the bytes left; the text
// may end at white space, as inet_aton allows.
bool ReadNumbersAndDots(const std::string& text, std::uint32_t& address) {
    std::array<unsigned long, 4> parts{};
    std::size_t count = 0;
    const char* at = text.c_str();
    for (;;) {
        if (!std::isdigit(static_cast<unsigned char>(*at))) return false;
        char* end = nullptr;
        errno = 0;
        parts[count++] = std::strtoul(at, &end, 0);
        // strtoul reads "08" as 0 and stops at the 8; inet_aton refuses such a part.
        if (end == at || errno == ERANGE || std::isdigit(static_cast<unsigned char>(*end))) {
            return false;
        }
        at = end;
        if (*at != '.') break;
        if (count == parts.size()) return false;
        ++at;
    }
    if (*at != '\0' && !std::isspace(static_cast<unsigned char>(*at))) return false;
    static const std::array<unsigned long, 4> kLastPartLimit = {0xffffffffUL, 0xffffffUL, 0xffffUL,
                                                                0xffUL};
    std::uint32_t value = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xff) return false;
        value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
    }
    if (parts[count - 1] > kLastPartLimit[count - 1]) return false;
    address = value | static_cast<std::uint32_t>(parts[count - 1]);
    return true;
}

}  // namespace

std::optional<std::string> ResolveIpv4(const std::string& address) {
    if (!StartWindowsSockets()) return std::nullopt;
    in_addr found{};
    std::uint32_t numbers = 0;
    if (ReadNumbersAndDots(address, numbers)) {
        found.s_addr = htonl(numbers);
    } else {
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
