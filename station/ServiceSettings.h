// What a station run as a service adds to its choices: the address its page and API listen on,
// and the token that allows control over the network. Both are read and checked by the one
// setup, before anything starts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zubrel::station {

struct ListenAddress {
    std::string address;  // dotted IPv4, "0.0.0.0" for every address of the machine
    int port = 0;
};

// "127.0.0.1:8032" as an address and a port; nothing, with the reason in `why`, for anything
// else (a host name included: the page listens where it is told, not where a name points).
std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& why);

// The first line of a control token file, kept as the password file is: refused, with the
// reason, when others may read the file (its group or world permission bits) or it belongs to
// another user than the one reading it, when it is
// missing or unreadable, when the line ends in a blank or holds a control character, and when
// it is shorter than kShortestControlToken bytes, which a guess could find.
struct ControlTokenReading {
    std::optional<std::string> token;
    std::string problem;  // "the control token file PATH cannot be used: ..."
};
constexpr std::size_t kShortestControlToken = 16;
ControlTokenReading ReadControlTokenFile(const std::string& path);

}  // namespace zubrel::station
