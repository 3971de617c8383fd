// A device that never asks for the tool host's address: it keeps the host's link-layer address
// as a fixed (permanent) entry of its own neighbour table on each of its interfaces, so it
// answers the host without an ARP request, as a unit that kept its table through a swap does.
// The entries go when the simulator ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "EventLog.h"
#include "SimulatorOptions.h"

namespace devicesim {

class HeldNeighbours {
public:
    HeldNeighbours(HeldNeighbour held, EventLog& log) : held_(std::move(held)), log_(log) {}
    ~HeldNeighbours();
    HeldNeighbours(const HeldNeighbours&) = delete;
    HeldNeighbours& operator=(const HeldNeighbours&) = delete;

    // Writes the entry on every interface but loopback; false (logged) when the system refuses.
    bool Hold();

private:
    bool Change(int type, unsigned index);

    HeldNeighbour held_;
    EventLog& log_;
    std::vector<unsigned> heldOn_;
};

}  // namespace devicesim
