// The login password setting: ZUBREL32_PASSWORD, else the first line of the user's password
// file ($XDG_CONFIG_HOME/zubrel32/password; on Windows %APPDATA%\Zubrel32\password), else the
// device's factory password.
#pragma once

#include <optional>
#include <string>

namespace zubrel {

constexpr const char* kLoginPasswordVariable = "ZUBREL32_PASSWORD";

// The setting as it stands now, and where it came from ("the environment variable
// ZUBREL32_PASSWORD", "the password file PATH", "the factory default"), so that a refusal can
// name the source to mend. The password is never shown, logged or stored.
struct LoginPasswordReading {
    std::optional<std::string> password;  // empty when the source cannot be used
    std::string source;
};
LoginPasswordReading ReadLoginPasswordSetting();

// The setting's value alone. Empty when it cannot be used: the password file exists but others
// may read it, or it cannot be read.
std::optional<std::string> LoginPasswordSetting();

// The first line of a password file. Empty when the file cannot be read, or when others may read
// it (its group or world permission bits are set; on Windows, its access control list lets a
// broad group such as Everyone or Users read it): a secret others could read is not used, as ssh
// refuses such key files.
std::optional<std::string> ReadPasswordFile(const std::string& path);

// Where the user's password file lives: $XDG_CONFIG_HOME/zubrel32/password, else
// $HOME/.config/zubrel32/password; empty when neither variable is set. On Windows
// %APPDATA%\Zubrel32\password, empty without APPDATA.
std::string UserPasswordFilePath();

// False for a password the protocol's lines cannot carry: more than 125 bytes, or CR, LF or NUL.
bool IsUsableLoginPassword(const std::string& password);

}  // namespace zubrel
