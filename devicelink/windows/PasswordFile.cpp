// The password file on Windows: %APPDATA%\Zubrel32\password. Windows has no owner-only
// permission bits; what keeps a secret private there is the file's access control list, so that
// is what is checked: a file whose list lets everyone, every signed-in user, the local Users or
// Guests group, or anonymous callers read it is refused, as is a file with no list at all (which
// lets anybody in). Access granted to other named accounts or groups, and administrators' access,
// are not judged; the file's owner is not checked.
#include <windows.h>
#include <aclapi.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "devicelink/LoginPassword.h"
#include "devicelink/PasswordFile.h"
#include "platform/windows/Utf8.h"

namespace zubrel {

namespace {

bool WidePath(const std::string& path, std::filesystem::path& wide) {
    try {
        wide = std::filesystem::u8path(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool IsBroadGroup(PSID sid) {
    static const std::array<WELL_KNOWN_SID_TYPE, 5> kBroad = {
        WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinBuiltinGuestsSid,
        WinAnonymousSid};
    for (const WELL_KNOWN_SID_TYPE type : kBroad) {
        if (::IsWellKnownSid(sid, type)) return true;
    }
    return false;
}

class LocalMemory {
public:
    LocalMemory() = default;
    ~LocalMemory() {
        if (memory_ != nullptr) ::LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    PSECURITY_DESCRIPTOR* out() { return &memory_; }

private:
    PSECURITY_DESCRIPTOR memory_ = nullptr;
};

}  // namespace

// The narrow environment is in the ANSI code page, which cannot hold every password: the wide
// one holds it as it was set.
std::optional<std::string> PasswordVariable() {
    const wchar_t* value = ::_wgetenv(L"ZUBREL32_PASSWORD");
    if (value == nullptr) return std::nullopt;
    return Utf8(value);
}

std::string UserPasswordFilePath() {
    const wchar_t* appData = ::_wgetenv(L"APPDATA");
    if (appData == nullptr || *appData == L'\0') return {};
    return Utf8(appData) + "\\Zubrel32\\password";
}

bool PasswordFileIsMissing(const std::string& path) {
    std::filesystem::path wide;
    if (!WidePath(path, wide)) return false;
    if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool OthersMayReadPasswordFile(const std::string& path, unsigned /*permissions*/) {
    std::filesystem::path wide;
    if (!WidePath(path, wide)) return true;
    LocalMemory descriptor;
    PACL acl = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, descriptor.out()) != ERROR_SUCCESS) {
        return true;  // what cannot be checked is not trusted
    }
    if (acl == nullptr) return true;
    constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(acl, i, &entry)) return true;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only passed on to files created in a folder says nothing about this one.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kReading) != 0 && IsBroadGroup(&allowed->SidStart)) return true;
    }
    return false;
}

}  // namespace zubrel
