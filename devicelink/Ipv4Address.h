// How the link reads a target address: a dotted IPv4 address as inet_aton reads it ("127.1"
// included), else a host name resolved to its first IPv4 address.
#pragma once

#include <optional>
#include <string>

namespace zubrel {

// The address in dotted form, or nothing when the text is neither an address nor a name that
// resolves.
std::optional<std::string> ResolveIpv4(const std::string& address);

}  // namespace zubrel
