// Through rtnetlink (RTM_NEWNEIGH / RTM_DELNEIGH), as `ip neigh replace ... nud permanent` does;
// needs CAP_NET_ADMIN in the simulator's network namespace.
#include "HeldNeighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "UniqueFd.h"

namespace devicesim {

namespace {

void AddAttribute(nlmsghdr& message, std::size_t room, unsigned short type, const void* data,
                  std::size_t size) {
    const std::size_t length = RTA_LENGTH(size);
    if (NLMSG_ALIGN(message.nlmsg_len) + RTA_ALIGN(length) > room) return;
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&message) +
                                                NLMSG_ALIGN(message.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(length);
    std::memcpy(RTA_DATA(attribute), data, size);
    message.nlmsg_len =
        static_cast<std::uint32_t>(NLMSG_ALIGN(message.nlmsg_len) + RTA_ALIGN(length));
}

}  // namespace

HeldNeighbours::~HeldNeighbours() {
    for (const unsigned index : heldOn_) Change(RTM_DELNEIGH, index);
}

bool HeldNeighbours::Hold() {
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) {
        log_.Write("never asking: the interfaces cannot be listed: %s", std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (const struct if_nameindex* at = interfaces; at->if_index != 0; ++at) {
        if (std::strcmp(at->if_name, "lo") == 0) continue;
        if (!Change(RTM_NEWNEIGH, at->if_index)) {
            ok = false;
            break;
        }
        heldOn_.push_back(at->if_index);
        log_.Write("never asking: %s held at %s on %s", held_.address.c_str(),
                   held_.linkAddress.c_str(), at->if_name);
    }
    ::if_freenameindex(interfaces);
    return ok;
}

bool HeldNeighbours::Change(int type, unsigned index) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.valid()) {
        log_.Write("never asking: no netlink socket: %s", std::strerror(errno));
        return false;
    }
    alignas(nlmsghdr) char buffer[256] = {};
    auto& message = *reinterpret_cast<nlmsghdr*>(buffer);
    message.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    message.nlmsg_type = static_cast<unsigned short>(type);
    message.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (type == RTM_NEWNEIGH) message.nlmsg_flags |= NLM_F_CREATE | NLM_F_REPLACE;
    auto* entry = static_cast<ndmsg*>(NLMSG_DATA(&message));
    entry->ndm_family = AF_INET;
    entry->ndm_ifindex = static_cast<int>(index);
    entry->ndm_state = NUD_PERMANENT;
    in_addr address{};
    ::inet_pton(AF_INET, held_.address.c_str(), &address);
    AddAttribute(message, sizeof buffer, NDA_DST, &address, sizeof address);
    AddAttribute(message, sizeof buffer, NDA_LLADDR, held_.linkBytes.data(),
                 held_.linkBytes.size());

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &message, message.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        log_.Write("never asking: the request was not sent: %s", std::strerror(errno));
        return false;
    }
    alignas(nlmsghdr) char answer[512];
    const ssize_t got = ::recv(socket.get(), answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
        reply->nlmsg_type != NLMSG_ERROR) {
        log_.Write("never asking: no answer from the kernel");
        return false;
    }
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    if (error != 0 && type == RTM_NEWNEIGH) {
        log_.Write("never asking: the entry was refused: %s", std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace devicesim
