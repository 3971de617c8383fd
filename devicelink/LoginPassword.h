// The login password setting: ZUBREL32_PASSWORD, else the device's factory password.
#pragma once

#include <string>

namespace zubrel {

constexpr const char* kLoginPasswordVariable = "ZUBREL32_PASSWORD";

// The setting as it stands now; never shown, logged or stored.
std::string LoginPasswordFromEnvironment();

// False for a password the protocol's lines cannot carry: more than 125 bytes, or CR, LF or NUL.
bool IsUsableLoginPassword(const std::string& password);

}  // namespace zubrel
