// The login password setting. The value goes to the device and nowhere else.
#include "devicelink/LoginPassword.h"

#include <cstdlib>

namespace zubrel {

namespace {

constexpr const char* kFactoryPassword = "queuewarbling";
// The password line, its "\r\n" and a terminator have always fitted a 128-byte line.
constexpr std::size_t kLongestPassword = 125;

}  // namespace

std::string LoginPasswordFromEnvironment() {
    const char* value = std::getenv(kLoginPasswordVariable);
    return value != nullptr ? std::string(value) : std::string(kFactoryPassword);
}

bool IsUsableLoginPassword(const std::string& password) {
    return password.size() <= kLongestPassword &&
           password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace zubrel
