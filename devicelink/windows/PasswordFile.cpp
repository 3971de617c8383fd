// The password file on Windows: %APPDATA%\Zubrel32\password. Windows has no owner-only
// permission bits; what keeps a secret private there is the file's access control list, so that
// is what is checked: a file whose list lets everyone, every signed-in user, the local Users or
// Guests group, or anonymous callers read it is refused, as is a file with no list at all (which
// lets anybody in). Access granted to other named accounts or groups, and administrators' access,
// are not judged; the file's owner is not checked. A file of settings is judged alike by who may
// change it.
#include "devicelink/PasswordFile.h"

#include <aclapi.h>
#include <windows.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "devicelink/LoginPassword.h"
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

// The groups whose reading access refuses a file, with the names Windows shows for them.
const char* BroadGroupName(PSID sid) {
    static const std::array<std::pair<WELL_KNOWN_SID_TYPE, const char*>, 5> kBroad = {{
        {WinWorldSid, "Everyone"},
        {WinAuthenticatedUserSid, "Authenticated Users"},
        {WinBuiltinUsersSid, "Users"},
        {WinBuiltinGuestsSid, "Guests"},
        {WinAnonymousSid, "ANONYMOUS LOGON"},
    }};
    for (const auto& [type, name] : kBroad) {
        if (::IsWellKnownSid(sid, type)) return name;
    }
    return nullptr;
}

constexpr char kKeepItPrivate[] =
    ": keep it in %APPDATA%\\Zubrel32, which only you, SYSTEM and Administrators may read, "
    "or make it so with icacls FILE /inheritance:r /grant:r %USERNAME%:F";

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

const char kTrailingBlankHint[] =
    " (cmd's \"echo secret > file\" writes the space before \">\"; \">file echo secret\" does not)";
const char kNearNameHint[] =
    " (Notepad adds .txt to a name typed without quotes; Explorer hides it)";

// The access control list is what says who may read a file here; it is checked below.
std::string OwnedByAnotherUser(long /*owner*/) { return {}; }

namespace {

// What the file's access control list lets a broad group do of `access`, in the words of a
// refusal (`verb`: "read", "change"); empty when no broad group may.
std::string BroadGroupAccess(const std::string& path, ACCESS_MASK access, const char* verb) {
    std::filesystem::path wide;
    if (!WidePath(path, wide)) return "its name is not valid UTF-8";
    LocalMemory descriptor;
    PACL acl = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, descriptor.out()) != ERROR_SUCCESS) {
        // What cannot be checked is not trusted.
        return std::string("its access control list cannot be read") + kKeepItPrivate;
    }
    if (acl == nullptr) {
        return std::string("it has no access control list, which lets anybody ") + verb + " it" +
               kKeepItPrivate;
    }
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(acl, i, &entry)) {
            return std::string("its access control list cannot be read") + kKeepItPrivate;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // An entry only passed on to files created in a folder says nothing about this one.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const char* group = BroadGroupName(&allowed->SidStart);
        if ((allowed->Mask & access) != 0 && group != nullptr) {
            return std::string("its access control list lets ") + group + " " + verb + " it" +
                   kKeepItPrivate;
        }
    }
    return {};
}

}  // namespace

std::string OthersMayReadPasswordFile(const std::string& path, unsigned /*permissions*/) {
    return BroadGroupAccess(path, FILE_READ_DATA | GENERIC_READ | GENERIC_ALL, "read");
}

std::string OthersMayChangeFile(const std::string& path, unsigned /*permissions*/) {
    return BroadGroupAccess(path,
                            FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                                WRITE_DAC | WRITE_OWNER | DELETE,
                            "change");
}

}  // namespace zubrel
