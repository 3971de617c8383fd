// Windows hands out text as UTF-16; the rest of the program speaks UTF-8. Windows builds only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zubrel {

// Converts between UTF-16 and UTF-8 in two calls, one to measure and one to fill. The length is
// passed explicitly, so embedded nulls survive and no terminator is counted in the result. Empty
// input and a failed measurement both give an empty string.
inline std::string Utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), size, nullptr, nullptr);
    return text;
}

inline std::string Utf8(const wchar_t* wide) {
    // Null is tested first, because a string view cannot be built from a null pointer.
    return wide == nullptr ? std::string() : Utf8(std::wstring_view(wide));
}

inline std::wstring Utf16(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    // A size of 0 means failure here, as empty text has already returned.
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

}  // namespace zubrel
