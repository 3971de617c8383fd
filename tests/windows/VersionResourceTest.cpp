// What Explorer shows of the programs, read from the built files: the same product name and
// version in each version resource, an icon, and the manifest each asks Windows for.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows/Utf8.h"

namespace {

// One row per executable; both tests walk the whole table, so a program added here is checked for
// its version strings, icon and manifest alike.
struct Program {
    const char* path;  // as Windows names it
    const char* fileName;
    // Each entry is searched for as a plain substring, so spacing and case count. Splitting an
    // element, as in "<longPathAware" and ">true</longPathAware>", lets attributes stand between
    // the two halves.
    std::vector<const char*> manifestSays;
};

const std::vector<Program> kPrograms = {
    {ZUBREL32_WINDOW_EXE,
     "zubrel32.exe",
     {"asInvoker", "Microsoft.Windows.Common-Controls", "PerMonitorV2", "<longPathAware",
      ">true</longPathAware>"}},
    {ZUBREL32_STATION_EXE,
     "zubrel32-station.exe",
     {"asInvoker", "Microsoft.Windows.Common-Controls", "PerMonitorV2", ">true</longPathAware>"}},
    {ZUBREL32_FLASH_EXE,
     "zubrel32-flash.exe",
     {"asInvoker", ">UTF-8</activeCodePage>", ">true</longPathAware>"}},
};

// Looks only in the 040904B0 string block: a string filed under another language or code page
// reads as empty, just like a missing one, and the caller's comparison then fails.
std::string StringValue(const std::vector<unsigned char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // The value found points into `info` and is not a copy, so it is converted to a string of its
    // own before returning.
    if (!::VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
    return zubrel::Utf8(static_cast<const wchar_t*>(value));
}

TEST(VersionResource, bothProgramsNameTheProductAndItsVersionAsTheProjectDoes) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.path);
        const std::wstring path = zubrel::Utf16(program.path);
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource";
        std::vector<unsigned char> info(size);
        ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
        EXPECT_EQ(StringValue(info, L"ProductName"), "Zubrel32");
        EXPECT_EQ(StringValue(info, L"ProductVersion"), ZUBREL32_PROJECT_VERSION);
        EXPECT_EQ(StringValue(info, L"FileVersion"), ZUBREL32_PROJECT_VERSION);
        EXPECT_EQ(StringValue(info, L"OriginalFilename"), program.fileName);
        EXPECT_NE(StringValue(info, L"FileDescription"), "");

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(
            ::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        // The binary version is held as 16-bit halves: dwProductVersionMS 0x00010002 and
        // dwProductVersionLS 0x00030000 give "1.2.3". The fourth number, the low half of LS, is
        // not compared, so the project version has to be three plain numbers.
        const std::string numbers = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                                    std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                                    std::to_string(HIWORD(fixed->dwProductVersionLS));
        EXPECT_EQ(numbers, ZUBREL32_PROJECT_VERSION);
    }
}

// `count` carries the address of the caller's int. Returning TRUE keeps the enumeration going;
// FALSE would end it at the first icon.
BOOL CALLBACK CountOne(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

TEST(VersionResource, bothProgramsCarryTheIconAndTheirManifest) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.path);
        // Mapped as data, the program's resources can be read without running any of its code or
        // loading the DLLs it imports.
        const HMODULE module =
            ::LoadLibraryExW(zubrel::Utf16(program.path).c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr);
        int icons = 0;
        ::EnumResourceNamesW(module, RT_GROUP_ICON, CountOne, reinterpret_cast<LONG_PTR>(&icons));
        EXPECT_GE(icons, 1) << "no icon";
        // Resource ID 1 is where Windows looks for an executable's own manifest.
        const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
        ASSERT_NE(found, nullptr) << "no manifest";
        const HGLOBAL loaded = ::LoadResource(module, found);
        // Resource data has no terminating zero, so the length comes from SizeofResource.
        const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                                   ::SizeofResource(module, found));
        for (const char* said : program.manifestSays) {
            EXPECT_NE(manifest.find(said), std::string::npos) << said;
        }
        ::FreeLibrary(module);
    }
}

}  // namespace
