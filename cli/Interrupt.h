// Ctrl+C for a run that may be flashing devices: the first asks that no new session start and
// lets running ones finish (a flash cut short can leave a device without firmware); the second
// closes every session at once. One implementation file per platform.
#pragma once

namespace zubrel::cli {

class Interrupt {
public:
    // Takes over SIGINT (and SIGTERM, as a first Ctrl+C, and on Linux SIGHUP, as a first
    // Ctrl+C that never becomes a second) for the process.
    static void Install();
    // At least one Ctrl+C so far.
    static bool Requested();
    // Two or more: stop now.
    static bool Immediate();
    // A service (a config file, no terminal view) takes a hang-up as "read the config file
    // again", as systemd's reload sends it, instead of a stop. Linux only.
    static void ReloadOnHangUp(bool reload);
    // A reload was asked for since the last call.
    static bool TakeReload();
    // A full-screen view says the stop itself: the presses' notes on standard error would
    // land in the middle of it.
    static void SetNotesWritten(bool written);
    // The exit status of an interrupted run: 130 for Ctrl+C (or Ctrl+Break), 143 when a
    // termination request (SIGTERM) came first, 129 when a hang-up (SIGHUP) did.
    static int ExitStatus();
};

}  // namespace zubrel::cli
