// The Windows side of the image reader, the digest, address reading and the password file: what
// differs from Linux underneath, with the same results on top.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devicelink/Ipv4Address.h"
#include "devicelink/LoginPassword.h"
#include "devicelink/PasswordFile.h"
#include "image/ImageState.h"
#include "platform/RegularFile.h"
#include "image/Sha256.h"
#include "support/TempDir.h"

namespace {

using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;
namespace fs = std::filesystem;

// "Прошивка-固件.BIN": Cyrillic and CJK, outside any ANSI code page that holds both.
const std::string kWideName = "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB2\xD0\xBA\xD0\xB0-"
                              "\xE5\x9B\xBA\xE4\xBB\xB6.BIN";

// Paths reach the zubrel functions as UTF-8 in a std::string. path.string() would go through the
// narrow code page instead, which may have no place for the letters used below. u8string() gives a
// std::string only up to C++17.
std::string Utf8Path(const fs::path& path) { return path.u8string(); }

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // Binary mode keeps the bytes as given. In text mode Windows would write each 0x0A as 0x0D
    // 0x0A, and the sizes and digests compared below would no longer match.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(WinImageFiles, anImageUnderANameInAnyScriptLoadsAndHashesAsOnLinux) {
    const TempDir dir;
    // Both halves are decoded as UTF-8; built from the plain strings, the path would be read in
    // the ANSI code page and name another file.
    const fs::path path = fs::u8path(dir.File("")) / fs::u8path(kWideName);
    const std::vector<std::uint8_t> image = MakeImage(1000);
    WriteBytes(path, image);

    zubrel::image::ImageState state;
    const zubrel::image::LoadResult loaded = state.LoadFromFile(Utf8Path(path));
    EXPECT_EQ(loaded.outcome, zubrel::image::LoadOutcome::Loaded);
    EXPECT_EQ(loaded.bytesRead, 1000);
    EXPECT_TRUE(state.HoldsProgrammableImage());
    // The digest of the file is held against that of the bytes in memory, so a wrong path or a
    // changed byte shows up as a different string.
    EXPECT_EQ(zubrel::image::FileSha256Hex(Utf8Path(path)),
              zubrel::image::Sha256Hex(image.data(), image.size()));
}

TEST(WinImageFiles, aFolderAMissingFileAndAConsoleAreNotRead) {
    const TempDir dir;
    // The folder exists but is no file, the second path names nothing, and CON and NUL are device
    // names that Windows opens without a file on the disk. Each must give a result that tests
    // false.
    for (const std::string& path : {dir.File(""), dir.File("missing.BIN"), std::string("CON"),
                                    std::string("NUL")}) {
        EXPECT_FALSE(zubrel::platform::ReadRegularFile(path, 16)) << path;
    }
}

TEST(WinImageFiles, digestsAreCngsInLowerCaseHex) {
    const std::string abc = "abc";
    EXPECT_EQ(zubrel::image::Sha256Hex(reinterpret_cast<const std::uint8_t*>(abc.data()), 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Null with length 0 is valid input and gives the digest of no bytes at all.
    EXPECT_EQ(zubrel::image::Sha256Hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The forms inet_aton reads on Linux, so a --target means the same device on both. Only numeric
// forms and the hosts file's name: anything else would ask a name server.
TEST(WinAddresses, numbersAndDotsAreReadAsInetAtonReadsThem) {
    // The last number fills the bytes that are left: in "1.2.65535" it is 0xFFFF over two bytes,
    // so 255.255, and 3323068673 alone is 198 * 2^24 + 18 * 2^16 + 1 * 2^8 + 1. A leading 0 means
    // octal, so 010 is 8, and 0x means hexadecimal. Reading stops at a space, which drops " tail".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"198.18.0.11", "198.18.0.11"}, {"127.1", "127.0.0.1"},     {"0x7f.1", "127.0.0.1"},
        {"010.0.0.1", "8.0.0.1"},       {"1.2.65535", "1.2.255.255"}, {"3323068673", "198.18.1.1"},
        {"1.2.3.4 tail", "1.2.3.4"},    {"localhost", "127.0.0.1"}};
    for (const auto& [text, dotted] : cases) {
        EXPECT_EQ(zubrel::ResolveIpv4(text), std::optional<std::string>(dotted)) << text;
    }
}

// A DACL for the file: the current user alone, or with `broad` (a SID string) given `access` too.
bool SetAccess(const fs::path& path, const char* broad, DWORD access) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    std::vector<unsigned char> buffer(512);
    DWORD size = 0;
    const bool got = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &size);
    ::CloseHandle(token);
    if (!got) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    PSID other = nullptr;
    if (broad != nullptr && !::ConvertStringSidToSidA(broad, &other)) return false;
    std::vector<EXPLICIT_ACCESSW> entries(other != nullptr ? 2 : 1);
    entries[0].grfAccessPermissions = GENERIC_ALL;
    entries[0].grfAccessMode = SET_ACCESS;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.ptstrName = static_cast<LPWSTR>(user);
    if (other != nullptr) {
        entries[1] = entries[0];
        entries[1].grfAccessPermissions = access;
        entries[1].Trustee.ptstrName = static_cast<LPWSTR>(other);
    }
    PACL acl = nullptr;
    const bool made = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(),
                                         nullptr, &acl) == ERROR_SUCCESS;
    const bool set = made && ::SetNamedSecurityInfoW(
                                 const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
    if (acl != nullptr) ::LocalFree(acl);
    if (other != nullptr) ::LocalFree(other);
    return set;
}

bool SetReaders(const fs::path& path, const char* broad) {
    return SetAccess(path, broad, GENERIC_READ);
}

// Gives each test an environment without the password variable and with APPDATA pointing at a
// folder of its own, so that no setting of the real user is read. The helpers write the password
// file where the code under test looks for it.
class WinPasswordFile : public ::testing::Test {
protected:
    void SetUp() override {
        ::_putenv("ZUBREL32_PASSWORD=");  // removes it
        // Cyrillic letters in the folder's name put the whole path to the password file beyond
        // ASCII.
        appData_ = fs::u8path(dir_.File("")) / fs::u8path("\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5");
        fs::create_directories(appData_);
        ::_wputenv_s(L"APPDATA", appData_.c_str());
    }

    fs::path WritePassword(const std::string& text) {
        const fs::path folder = appData_ / "Zubrel32";
        fs::create_directories(folder);
        const fs::path file = folder / "password";
        // Copied by the string's length, so zero bytes within the text are written too.
        WriteBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
        return file;
    }

    // As Notepad or PowerShell would make it in a folder of the user's own: the user alone may
    // read it (Wine keeps such a list as the file's mode).
    fs::path WritePrivatePassword(const std::string& text) {
        const fs::path folder = appData_ / "Zubrel32";
        fs::create_directories(folder);
        const fs::path file = folder / "password";
        // Security attributes count only when a file is created. Over an existing file
        // CREATE_ALWAYS would empty it but keep its old list, which matters to a test that writes
        // several files in turn.
        fs::remove(file);
        HANDLE token = nullptr;
        std::vector<unsigned char> buffer(512);
        DWORD size = 0;
        LPWSTR user = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            if (::GetTokenInformation(token, TokenUser, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &size)) {
                ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                         &user);
            }
            ::CloseHandle(token);
        }
        // A protected list with one entry that allows full file access (FA) to the user's SID. If
        // the SID could not be had, the entry reads (A;;FA;;;OW), which stands for the owner's
        // rights.
        const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + (user ? user : L"OW") + L")";
        if (user != nullptr) ::LocalFree(user);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        // The list comes with the creation of the file, not afterwards as in SetReaders. Nothing
        // is shared while the handle is open, so it must be closed before the file is read back.
        const HANDLE out = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, &attributes,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        ::CloseHandle(out);
        ::LocalFree(descriptor);
        return file;
    }

    TempDir dir_;
    fs::path appData_;
};

TEST_F(WinPasswordFile, livesInTheRoamingApplicationDataFolder) {
    // Compared as paths, after decoding, so the kind of slash does not matter.
    EXPECT_EQ(fs::u8path(zubrel::UserPasswordFilePath()), appData_ / "Zubrel32" / "password");
    EXPECT_EQ(zubrel::LoginPasswordSetting(), std::optional<std::string>("queuewarbling"))
        << "no file: the factory password";
}

// Whether the file's list lets Everyone read it, as read back.
bool EveryoneMayRead(const fs::path& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list lies inside the descriptor: only the descriptor is released, and only after the
    // loop has read the entries.
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        // A list that cannot be read counts as open, so the callers skip instead of judging a file
        // of unknown access.
        return true;
    }
    // A file without a list is open to everybody; an empty list would admit nobody.
    bool everyone = acl == nullptr;
    for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
        void* entry = nullptr;
        ::GetAce(acl, i, &entry);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The type is checked first, since only then does the SID begin at SidStart. The access
        // mask is not looked at: whatever right an entry allows Everyone, it counts.
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::IsWellKnownSid(&allowed->SidStart, WinWorldSid)) {
            everyone = true;
        }
    }
    ::LocalFree(descriptor);
    return everyone;
}

TEST_F(WinPasswordFile, aFileOnlyTheUserMayReadGivesItsFirstLine) {
    // Neither the carriage return nor the second line may turn up in the password.
    const fs::path file = WritePrivatePassword("field-secret\r\nsecond line\r\n");
    if (EveryoneMayRead(file) || !zubrel::platform::ReadRegularFile(Utf8Path(file), 1)) {
        GTEST_SKIP() << "the file system gave the file no list of the user alone";
    }
    EXPECT_EQ(zubrel::LoginPasswordSetting(), std::optional<std::string>("field-secret"));
}

TEST_F(WinPasswordFile, theVariableIsReadAsTheUtf8OfWhatWasSet) {
    // "pässwörd-ф": Latin-1 letters and a Cyrillic one, beyond any one ANSI code page.
    ::_wputenv_s(L"ZUBREL32_PASSWORD", L"p\u00e4ssw\u00f6rd-\u0444");
    const zubrel::LoginPasswordReading reading = zubrel::ReadLoginPasswordSetting();
    ::_putenv("ZUBREL32_PASSWORD=");
    // The three letters beyond ASCII take two bytes each: C3 A4, C3 B6 and D1 84.
    EXPECT_EQ(reading.password, std::optional<std::string>("p\xC3\xA4ssw\xC3\xB6rd-\xD1\x84"));
    EXPECT_NE(reading.source.find("ZUBREL32_PASSWORD"), std::string::npos) << reading.source;
}

TEST_F(WinPasswordFile, aFileABroadGroupMayReadIsRefused) {
    const fs::path file = WritePassword("field-secret\n");
    // Everyone, Authenticated Users, Users.
    for (const char* broad : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}) {
        // Fatal, because without the list in place the refusal below would prove nothing.
        ASSERT_TRUE(SetReaders(file, broad)) << broad;
        // A refused file gives no password at all; it must not fall back to the factory one, as a
        // file that does not exist does.
        EXPECT_EQ(zubrel::LoginPasswordSetting(), std::nullopt) << broad;
        const zubrel::LoginPasswordReading reading = zubrel::ReadPasswordFile(Utf8Path(file));
        EXPECT_EQ(reading.password, std::nullopt) << broad;
        EXPECT_NE(reading.problem.find("its access control list lets "), std::string::npos)
            << reading.problem;
    }
}

// Whether the file's list, as read back, lets the group `sid` write it.
bool ListLetsWrite(const fs::path& path, const char* sid) {
    PSID group = nullptr;
    if (!::ConvertStringSidToSidA(sid, &group)) return false;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool lets = false;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &acl, nullptr, &descriptor) == ERROR_SUCCESS) {
        for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
            void* entry = nullptr;
            ::GetAce(acl, i, &entry);
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            lets = lets || (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                            ::EqualSid(&allowed->SidStart, group) &&
                            (allowed->Mask & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0);
        }
        ::LocalFree(descriptor);
    }
    ::LocalFree(group);
    return lets;
}

// A file of settings (the station's config) may be read by all, but changed by its owner alone.
// Wine keeps a list as the file's mode, where Everyone alone stands for the others.
TEST_F(WinPasswordFile, aSettingsFileABroadGroupMayChangeIsRefused) {
    const fs::path file = fs::u8path(dir_.File("line3.conf"));
    WriteBytes(file, {'#', '\n'});
    for (const char* broad : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"}) {
        ASSERT_TRUE(SetAccess(file, broad, GENERIC_READ)) << broad;
        EXPECT_EQ(zubrel::OthersMayChangeFile(Utf8Path(file), 0), "") << broad;
        ASSERT_TRUE(SetAccess(file, broad, GENERIC_READ | GENERIC_WRITE)) << broad;
        if (!ListLetsWrite(file, broad)) continue;
        EXPECT_NE(
            zubrel::OthersMayChangeFile(Utf8Path(file), 0).find("its access control list lets "),
            std::string::npos)
            << broad;
    }
}

// What the three ways of making the file on Windows leave in it: Notepad's byte-order mark,
// Windows PowerShell's UTF-16 and cmd's space before ">".
TEST_F(WinPasswordFile, aByteOrderMarkIsNeverPartOfThePasswordAndATrailingSpaceIsRefused) {
    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> password;
        const char* problem;
    };
    // The UTF-16 text holds zero bytes, so its length is given: two for the mark and two for each
    // of its 8 units make 18. Its literal is split after the first zero because "\0" followed by 3
    // would be read as one octal escape.
    const std::vector<Case> cases = {
        {"Notepad's UTF-8 with BOM", "\xEF\xBB\xBFS3cret-Pa55\r\n", "S3cret-Pa55", ""},
        {"PowerShell 5's echo > file",
         std::string("\xFF\xFES\0" "3\0c\0r\0\xE9\0t\0\r\0\n\0", 18), "S3cr\xC3\xA9t", ""},
        {"cmd's echo S3cret-Pa55 > file", "S3cret-Pa55 \r\n", std::nullopt,
         "its first line ends in a space or a tab, which is taken for a slip rather than guessed "
         "at: remove it (cmd's \"echo secret > file\" writes the space before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = WritePrivatePassword(c.content);
        if (EveryoneMayRead(file) || !zubrel::platform::ReadRegularFile(Utf8Path(file), 1)) {
            GTEST_SKIP() << "the file system gave the file no list of the user alone";
        }
        const zubrel::LoginPasswordReading reading = zubrel::ReadLoginPasswordSetting();
        EXPECT_EQ(reading.password, c.password);
        EXPECT_NE(reading.problem.find(c.problem), std::string::npos) << reading.problem;
        // Only a refused case has a full message to check. The search is anchored at position 0,
        // so this tests how the message begins.
        if (!c.password) {
            EXPECT_EQ(zubrel::PasswordSettingProblem(reading).rfind(
                          "the password file " + Utf8Path(file) + " cannot be used: ", 0),
                      0u)
                << zubrel::PasswordSettingProblem(reading);
        }
    }
}

TEST_F(WinPasswordFile, notepadsPasswordTxtAloneIsNamedNotPassedOverForTheFactoryPassword) {
    const fs::path folder = appData_ / "Zubrel32";
    fs::create_directories(folder);
    // Only password.txt is written, so the file proper is still absent. With neither file there
    // the factory password would apply; this one name must stop that.
    WriteBytes(folder / "password.txt", {'S', '3', 'c', 'r', 'e', 't', '\r', '\n'});
    const zubrel::LoginPasswordReading reading = zubrel::ReadLoginPasswordSetting();
    EXPECT_EQ(reading.password, std::nullopt);
    EXPECT_EQ(zubrel::PasswordSettingProblem(reading),
              "the password file " + Utf8Path(folder / "password") +
                  " cannot be used: it does not exist, but " + Utf8Path(folder / "password.txt") +
                  " does: rename it to \"password\" (Notepad adds .txt to a name typed without "
                  "quotes; Explorer hides it)");
}

}  // namespace
