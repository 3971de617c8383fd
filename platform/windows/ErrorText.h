// The system's own words for a Windows error code ("There is not enough space on the disk."),
// without the line break FormatMessage ends them with. Windows builds only.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/Utf8.h"

namespace zubrel {

inline std::string ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length > 0 ? Utf8(std::wstring_view(text, length)) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == ' ')) {
        words.pop_back();
    }
    return words.empty() ? "error " + std::to_string(error) : words;
}

}  // namespace zubrel
