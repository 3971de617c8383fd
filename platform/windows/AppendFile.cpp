// Appending on Windows: one WriteFile of the whole line at the file's end; what a short write
// left is cut off with SetEndOfFile. The path is UTF-8, opened through the wide-character API.
#include "platform/AppendFile.h"

#include <windows.h>

#include <filesystem>

#include "platform/windows/ErrorText.h"

namespace zubrel::platform {

namespace {

class WindowsAppendFile final : public AppendFile {
public:
    explicit WindowsAppendFile(HANDLE file) : file_(file) {}
    ~WindowsAppendFile() override { ::CloseHandle(file_); }
    WindowsAppendFile(const WindowsAppendFile&) = delete;
    WindowsAppendFile& operator=(const WindowsAppendFile&) = delete;

    std::string Append(const std::string& bytes) override {
        LARGE_INTEGER end{};
        if (!::SetFilePointerEx(file_, LARGE_INTEGER{}, &end, FILE_END)) {
            return ErrorText(::GetLastError());
        }
        DWORD written = 0;
        const bool wrote = ::WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()),
                                       &written, nullptr) != 0;
        if (wrote && written == bytes.size()) return {};
        std::string why = ErrorText(wrote ? ERROR_DISK_FULL : ::GetLastError());
        const std::string cut = CutTo(static_cast<std::uint64_t>(end.QuadPart));
        if (!cut.empty()) why += "; the part written could not be cut off: " + cut;
        return why;
    }

    std::string CutTo(std::uint64_t size) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        if (!::SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_)) {
            return ErrorText(::GetLastError());
        }
        return {};
    }

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& why) {
    std::filesystem::path wide;
    try {
        wide = std::filesystem::u8path(path);
    } catch (const std::exception&) {
        why = "its name is not valid UTF-8";
        return nullptr;
    }
    // Others may read the record while it is written, as a spreadsheet or `record --csv` does.
    const HANDLE file =
        ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = ErrorText(::GetLastError());
        return nullptr;
    }
    return std::make_unique<WindowsAppendFile>(file);
}

}  // namespace zubrel::platform
