// The state folder: a systemd service's own ($STATE_DIRECTORY, from StateDirectory=), else the
// user's: $XDG_STATE_HOME, else ~/.local/state.
#include "station/StateFolder.h"

#include <cstdlib>

namespace zubrel::station {

std::string StateFolder() {
    // systemd lists one folder per StateDirectory= entry, separated by colons; the first is ours.
    const char* service = std::getenv("STATE_DIRECTORY");
    if (service != nullptr && *service == '/') {
        const std::string folders = service;
        return folders.substr(0, folders.find(':'));
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/') return std::string(state) + "/zubrel32";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/zubrel32";
}

}  // namespace zubrel::station
