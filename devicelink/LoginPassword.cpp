// The login password setting. The value goes to the device and nowhere else.
#include "devicelink/LoginPassword.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "devicelink/PasswordFile.h"
#include "platform/RegularFile.h"

namespace zubrel {

namespace {

constexpr const char* kFactoryPassword = "queuewarbling";
// The password line, its "\r\n" and a terminator have always fitted a 128-byte line.
constexpr std::size_t kLongestPassword = 125;
// Enough for any usable first line; a longer one is refused as unusable later.
constexpr std::size_t kLongestFileRead = 4096;

}  // namespace

std::optional<std::string> ReadPasswordFile(const std::string& path) {
    const std::optional<platform::RegularFileStart> file =
        platform::ReadRegularFile(path, kLongestFileRead);
    if (!file || OthersMayReadPasswordFile(path, file->permissions)) return std::nullopt;
    std::string line(file->bytes.begin(), file->bytes.end());
    line.erase(std::min(line.find('\n'), line.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

LoginPasswordReading ReadLoginPasswordSetting() {
    if (std::optional<std::string> value = PasswordVariable()) {
        return {std::move(value),
                std::string("the environment variable ") + kLoginPasswordVariable};
    }
    const std::string path = UserPasswordFilePath();
    if (path.empty() || PasswordFileIsMissing(path)) {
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
