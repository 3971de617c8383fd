// The login password setting. The value goes to the device and nowhere else.
#include "devicelink/LoginPassword.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "image/RegularFile.h"

namespace zubrel {

namespace {

constexpr const char* kFactoryPassword = "queuewarbling";
// The password line, its "\r\n" and a terminator have always fitted a 128-byte line.
constexpr std::size_t kLongestPassword = 125;
// Enough for any usable first line; a longer one is refused as unusable later.
constexpr std::size_t kLongestFileRead = 4096;

}  // namespace

std::string UserPasswordFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return std::string(config) + "/zubrel32/password";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.config/zubrel32/password";
    return {};
}

std::optional<std::string> ReadPasswordFile(const std::string& path) {
    const std::optional<image::RegularFileStart> file =
        image::ReadRegularFile(path, kLongestFileRead);
    if (!file || (file->permissions & (S_IRWXG | S_IRWXO)) != 0) return std::nullopt;
    std::string line(file->bytes.begin(), file->bytes.end());
    line.erase(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

LoginPasswordReading ReadLoginPasswordSetting() {
    if (const char* value = std::getenv(kLoginPasswordVariable)) {
        return {std::string(value), std::string("the environment variable ") + kLoginPasswordVariable};
    }
    const std::string path = UserPasswordFilePath();
    struct stat status {};
    if (path.empty() || (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)) {
        return {std::string(kFactoryPassword), "the factory default"};
    }
    return {ReadPasswordFile(path), "the password file " + path};
}

std::optional<std::string> LoginPasswordSetting() { return ReadLoginPasswordSetting().password; }

bool IsUsableLoginPassword(const std::string& password) {
    return password.size() <= kLongestPassword &&
           password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace zubrel
