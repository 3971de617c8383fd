// The user's state folder: $XDG_STATE_HOME, else ~/.local/state.
#include "station/StateFolder.h"

#include <cstdlib>

namespace zubrel::station {

std::string StateFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/') return std::string(state) + "/zubrel32";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/zubrel32";
}

}  // namespace zubrel::station
