// Linux's reverse-path settings and the route of each probed port's own subnet. The route is
// read by connecting a datagram socket, which sends nothing: the source address the kernel
// picks names the port it would use.
#include "devicelink/ReversePathFilter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace zubrel {

namespace {

int ReadSetting(const std::string& scope) {
    std::ifstream file("/proc/sys/net/ipv4/conf/" + scope + "/rp_filter");
    int value = 0;
    return file >> value ? value : 0;
}

struct PortAddress {
    std::string name;
    in_addr address{};
    in_addr netmask{};
};

std::vector<PortAddress> PortAddresses() {
    std::vector<PortAddress> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        found.push_back({entry->ifa_name,
                         reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                         reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr});
    }
    ::freeifaddrs(list);
    return found;
}

// The port whose address the kernel picks as the source towards another host of `port`'s
// subnet.
std::string SubnetRoutedThrough(const PortAddress& port, const std::vector<PortAddress>& all) {
    const std::uint32_t mask = ntohl(port.netmask.s_addr);
    const std::uint32_t own = ntohl(port.address.s_addr);
    if (~mask < 3) return {};  // a point-to-point link has no other host to route
    // The first address of the subnet that is not one of the host's own.
    std::uint32_t other = (own & mask) + 1;
    while (std::any_of(all.begin(), all.end(), [&](const PortAddress& local) {
        return ntohl(local.address.s_addr) == other;
    })) {
        ++other;
    }
    if ((other & mask) != (own & mask) || (other | mask) == 0xFFFFFFFFu) return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    peer.sin_addr.s_addr = htonl(other);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&source), &length) == 0;
    ::close(fd);
    if (!routed) return {};
    for (const PortAddress& candidate : all) {
        if (candidate.address.s_addr == source.sin_addr.s_addr) return candidate.name;
    }
    return {};
}

}  // namespace

std::vector<std::string> ReversePathNotes(const std::vector<BroadcastInterface>& probed) {
    std::vector<std::string> notes;
    const int all = ReadSetting("all");
    const std::vector<PortAddress> addresses = PortAddresses();
    for (const BroadcastInterface& port : probed) {
        ReversePathFacts facts{port.name, all, ReadSetting(port.name), {}};
        if (std::max(facts.all, facts.own) != 1) continue;
        for (const PortAddress& address : addresses) {
            if (address.name == port.name) {
                facts.subnetRoutedThrough = SubnetRoutedThrough(address, addresses);
                break;
            }
        }
        const std::string note = ReversePathNote(facts);
        if (!note.empty()) notes.push_back(note);
    }
    return notes;
}

}  // namespace zubrel
