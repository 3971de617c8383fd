// CommandLineToArgvW splits the command line as the C runtime does, in UTF-16.
#include "StationCommandLine.h"

#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "platform/windows/Utf8.h"

std::vector<std::string> StationCommandLine() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int at = 0; wide != nullptr && at < count; ++at) {
        arguments.push_back(zubrel::Utf8(wide[at]));
        // Neither can be a file name.
        if (at > 0 && (arguments.back() == "/?" || arguments.back() == "-?")) {
            arguments.back() = "--help";
        }
    }
    if (wide != nullptr) ::LocalFree(wide);
    if (arguments.empty()) arguments.emplace_back("zubrel32-station");
    return arguments;
}

void TellAboutArguments(const std::string& message, bool error) {
    const HANDLE output = ::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    const DWORD type = output == nullptr || output == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN
                                                                           : ::GetFileType(output);
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        DWORD written = 0;
        ::WriteFile(output, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
        return;
    }
    ::MessageBoxW(nullptr, zubrel::Utf16(message).c_str(), L"Zubrel32 Station",
                  MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}
