// The password file on Linux: in the XDG configuration folder, refused when its group or world
// permission bits are set, as ssh refuses such key files; a file of settings is refused when its
// group or others may write it, as sshd refuses such an authorized_keys.
#include "devicelink/PasswordFile.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "devicelink/LoginPassword.h"

namespace zubrel {

const char kTrailingBlankHint[] = "";
const char kNearNameHint[] = "";

// Linux hands the variable over as the bytes it was set to.
std::optional<std::string> PasswordVariable() {
    const char* value = std::getenv(kLoginPasswordVariable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string UserPasswordFilePath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config == '/') return std::string(config) + "/zubrel32/password";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home) + "/.config/zubrel32/password";
    return {};
}

bool PasswordFileIsMissing(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

std::string OthersMayReadPasswordFile(const std::string& /*path*/, unsigned permissions) {
    if ((permissions & (S_IRWXG | S_IRWXO)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", permissions & 07777);
    return std::string("its permission bits (") + mode +
           ") give its group or others access to it: make it yours alone (chmod 600)";
}

std::string OthersMayChangeFile(const std::string& /*path*/, unsigned permissions) {
    if ((permissions & (S_IWGRP | S_IWOTH)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", permissions & 07777);
    return std::string("its permission bits (") + mode +
           ") let its group or others change it: let only its owner write it (chmod go-w)";
}

namespace {

std::string UserName(uid_t user) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->pw_name) + " (uid " + std::to_string(user) + ")";
    }
    return "uid " + std::to_string(user);
}

}  // namespace

std::string OwnedByAnotherUser(long owner) {
    const uid_t reader = ::geteuid();
    if (owner < 0 || static_cast<uid_t>(owner) == reader) return {};
    return "it belongs to " + UserName(static_cast<uid_t>(owner)) + ", not to " +
           UserName(reader) + " that reads it: give it to that user (chown)";
}

}  // namespace zubrel
