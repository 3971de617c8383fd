// What the station window remembers between runs: the image and the ticked ports, in a small
// text file beside the password file (a line "image=PATH", a line "port=NAME" per port).
#pragma once

#include <string>
#include <vector>

namespace zubrel::stationwindow {

struct RememberedChoices {
    std::string imagePath;
    std::vector<std::string> ports;
};

// $XDG_CONFIG_HOME/zubrel32/station (on Windows %APPDATA%\Zubrel32\station); empty when there
// is no such folder.
std::string DefaultChoicesPath();

// Nothing remembered when the file is missing or unreadable.
RememberedChoices ReadChoices(const std::string& path);
// False when the file could not be written: then nothing is remembered, and nothing else fails.
bool WriteChoices(const std::string& path, const RememberedChoices& choices);

}  // namespace zubrel::stationwindow
