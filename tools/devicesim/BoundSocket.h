// An IPv4 socket bound to the address and port the simulator was told to use.
#pragma once

#include <cstdint>
#include <string>

#include "EventLog.h"
#include "UniqueFd.h"

namespace devicesim {

struct BoundSocket {
    UniqueFd fd;             // invalid when the socket could not be made; the log says why
    std::uint16_t port = 0;  // the port it got (the one asked for, or the system's choice for 0)
};

// `type` is SOCK_DGRAM or SOCK_STREAM. SO_REUSEADDR is set, so that several simulators on one
// host each get every broadcast, like several devices on one LAN, and a restarted one can
// listen again at once. `role` names the socket in the log.
BoundSocket OpenBoundSocket(int type, const std::string& address, std::uint16_t port, EventLog& log,
                            const char* role);

}  // namespace devicesim
