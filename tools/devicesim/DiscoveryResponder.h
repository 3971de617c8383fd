// The device's side of discovery: answers each probe on the UDP port, to the asker's address
// and port, in the way the options say (normal, swapped, short, long, late, twice, flood, none).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "EventLog.h"
#include "SimulatorOptions.h"
#include "UniqueFd.h"

namespace devicesim {

class DiscoveryResponder {
public:
    DiscoveryResponder(const SimulatorOptions& options, EventLog& log)
        : options_(options), log_(log) {}

    // Binds the UDP socket; false (logged) when it cannot.
    bool Open();
    // The bound port (the stack's choice when --udp-port 0).
    std::uint16_t Port() const { return port_; }
    // Answers probes until `stop` is set.
    void Run(const std::atomic<bool>& stop);

private:
    void Answer(const sockaddr_in& asker);
    void Flood(const sockaddr_in& asker, const std::atomic<bool>& stop);

    const SimulatorOptions& options_;
    EventLog& log_;
    UniqueFd socket_;
    std::uint16_t port_ = 0;
};

}  // namespace devicesim
