// Strict reverse-path filtering: a kernel that drops every datagram arriving through a port it
// would not itself use to reach the sender. On a station whose ports share one subnet it routes
// that subnet through the first port, so the answers of units behind every other port are
// dropped before the probe's socket sees them.
#pragma once

#include <string>
#include <vector>

#include "devicelink/Sockets.h"

namespace zubrel {

struct ReversePathFacts {
    std::string port;
    int all = 0;  // the host-wide setting; the stricter of it and the port's own applies
    int own = 0;
    // The port the host routes the port's own subnet through; empty where unknown.
    std::string subnetRoutedThrough;
};

// What to tell the operator about one port: which setting drops the answers behind it and the
// value that does not; empty where nothing is dropped.
std::string ReversePathNote(const ReversePathFacts& facts);

// The notes for the ports the probe goes out through, from the system's settings and routes;
// none on a system without such filtering.
std::vector<std::string> ReversePathNotes(const std::vector<BroadcastInterface>& probed);

}  // namespace zubrel
