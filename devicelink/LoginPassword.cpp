// The login password setting. The value goes to the device and nowhere else.
#include "devicelink/LoginPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace zubrel {

namespace {

constexpr const char* kFactoryPassword = "queuewarbling";
// The password line, its "\r\n" and a terminator have always fitted a 128-byte line.
constexpr std::size_t kLongestPassword = 125;
// Enough for any usable first line; a longer one is refused as unusable later.
constexpr std::size_t kLongestFileRead = 4096;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string UserPasswordFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return std::string(config) + "/zubrel32/password";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.config/zubrel32/password";
    return {};
}

std::optional<std::string> ReadPasswordFile(const std::string& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 512> chunk{};
    while (content.size() < kLongestFileRead) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    std::string line = content.substr(0, content.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> LoginPasswordSetting() {
    if (const char* value = std::getenv(kLoginPasswordVariable)) return std::string(value);
    const std::string path = UserPasswordFilePath();
    struct stat status {};
    if (path.empty() || (::lstat(path.c_str(), &status) != 0 && errno == ENOENT)) {
        return std::string(kFactoryPassword);
    }
    return ReadPasswordFile(path);
}

bool IsUsableLoginPassword(const std::string& password) {
    return password.size() <= kLongestPassword &&
           password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace zubrel
