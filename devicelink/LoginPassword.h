// The login password setting: ZUBREL32_PASSWORD, else the first line of the user's password
// file ($XDG_CONFIG_HOME/zubrel32/password; on Windows %APPDATA%\Zubrel32\password), else the
// device's factory password.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/RegularFile.h"

namespace zubrel {

constexpr const char* kLoginPasswordVariable = "ZUBREL32_PASSWORD";

// The setting as it stands now, and where it came from ("the environment variable
// ZUBREL32_PASSWORD", "the password file PATH", "the factory default"), so that a refusal can
// name the source to mend and say why. The password is never shown, logged or stored.
struct LoginPasswordReading {
    std::optional<std::string> password;  // empty when the source cannot be used
    std::string source;
    std::string problem;  // why it cannot be used ("its first line ends in a space or a tab")
};
LoginPasswordReading ReadLoginPasswordSetting();

// The setting's value alone. Empty when it cannot be used (see ReadPasswordFile).
std::optional<std::string> LoginPasswordSetting();

// "<source> cannot be used: <problem>", for a reading that has no password.
std::string PasswordSettingProblem(const LoginPasswordReading& reading);

// The first line of a password file, without a byte-order mark (UTF-16 text, which Windows
// tools write, is read as the UTF-8 it stands for). Refused, with the reason: a file that
// cannot be read or is missing (a file beside it under a near name, such as "password.txt", is
// named), one that others may read (its group or world permission bits are set; on Windows, its
// access control list lets a broad group such as Everyone or Users read it), as ssh refuses such
// key files, and a first line that ends in a space or a tab or that the protocol cannot carry:
// a password is never guessed at.
LoginPasswordReading ReadPasswordFile(const std::string& path);

// A file of settings read as the password file is: at most `limit` bytes of a regular file, never
// waited on (a FIFO, a device and a folder are refused at once). Nothing, with the reason in
// `problem`, for a file that is missing (a file beside it under a near name, such as
// "station.conf.txt", is named), that is not a regular file or cannot be read, or that is longer
// than `limit` when `refuseLonger` (else only its start is read).
struct SettingFileReading {
    std::optional<platform::RegularFileStart> file;
    std::string problem;
};
SettingFileReading ReadSettingFile(const std::string& path, std::size_t limit, bool refuseLonger);

// Where the user's password file lives: $XDG_CONFIG_HOME/zubrel32/password, else
// $HOME/.config/zubrel32/password; empty when neither variable is set. On Windows
// %APPDATA%\Zubrel32\password, empty without APPDATA.
std::string UserPasswordFilePath();

// False for a password the protocol's lines cannot carry: more than 125 bytes, or CR, LF or NUL.
bool IsUsableLoginPassword(const std::string& password);

}  // namespace zubrel
