// Ctrl+C for a run that may be flashing devices: the first asks that no new session start and
// lets running ones finish (a flash cut short can leave a device without firmware); the second
// closes every session at once.
#pragma once

namespace zubrel::cli {

class Interrupt {
public:
    // Takes over SIGINT (and SIGTERM, as a first Ctrl+C) for the process.
    static void Install();
    // At least one Ctrl+C so far.
    static bool Requested();
    // Two or more: stop now.
    static bool Immediate();
};

}  // namespace zubrel::cli
