// The remembered choices' file.
#include "stationwindow/StationChoices.h"

#include <filesystem>
#include <fstream>

#include "devicelink/LoginPassword.h"

namespace zubrel::stationwindow {

// Keeps the last image and ports in a small line-based text file in the password file's folder. An
// empty path stands for no such folder and passes through all three functions: reading then gives
// no choices and writing returns false.
std::string DefaultChoicesPath() {
    const std::string password = UserPasswordFilePath();
    if (password.empty()) return {};
    return (std::filesystem::u8path(password).parent_path() / "station").u8string();
}

RememberedChoices ReadChoices(const std::string& path) {
    RememberedChoices choices;
    if (path.empty()) return choices;
    std::ifstream in(std::filesystem::u8path(path));
    std::string line;
    while (std::getline(in, line)) {
        // Accepts a file with Windows line ends, which would otherwise leave a carriage return in
        // the path or port name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A later image line replaces an earlier one, while port lines add up. Other lines are
        // skipped, as is a bare "port=".
        if (line.rfind("image=", 0) == 0) {
            choices.imagePath = line.substr(6);
        } else if (line.rfind("port=", 0) == 0 && line.size() > 5) {
            choices.ports.push_back(line.substr(5));
        }
    }
    return choices;
}

bool WriteChoices(const std::string& path, const RememberedChoices& choices) {
    if (path.empty()) return false;
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code ignored;
    // A failure here needs no check: without the folder the stream below cannot open, and its
    // flush reports that.
    std::filesystem::create_directories(file.parent_path(), ignored);
    // Written aside and renamed over, so a cut leaves the old choices rather than half of them.
    const std::filesystem::path aside = file.string() + ".new";
    {
        // The inner block closes the stream before the rename, because Windows does not rename a
        // file that is open this way.
        std::ofstream out(aside, std::ios::trunc);
        out << "image=" << choices.imagePath << '\n';
        for (const std::string& port : choices.ports) out << "port=" << port << '\n';
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(aside, file, error);
    return !error;
}

}  // namespace zubrel::stationwindow
