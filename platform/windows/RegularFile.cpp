// Regular files on Windows: the path is UTF-8 and opened through the wide-character API, so
// names in any script work. Only disk files are read; a pipe, console or device is refused.
#include "platform/RegularFile.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zubrel::platform {

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The system's own words for an error, without the full stop and line end it adds.
std::string SystemMessage(DWORD error) {
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit,
                                                const ByteSink& everyByte, std::string* whyNot) {
    const auto failed = [whyNot](std::string why) -> std::optional<RegularFileStart> {
        if (whyNot != nullptr) *whyNot = std::move(why);
        return std::nullopt;
    };
    std::filesystem::path wide;
    try {
        wide = std::filesystem::u8path(path);
    } catch (const std::exception&) {
        return failed("the name is not UTF-8");
    }
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS: the open would say "Access
    // is denied", so a folder is named before.
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failed("Is a directory");
    }
    const FileHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return failed(SystemMessage(::GetLastError()));
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return failed(kNotARegularFile);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information)) {
        return failed(SystemMessage(::GetLastError()));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failed("Is a directory");
    }
    RegularFileStart start;
    // Windows keeps access in the file's ACL, not in permission bits: none are reported here.
    start.permissions = 0;
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read,
                        nullptr)) {
            return failed(SystemMessage(::GetLastError()));
        }
        if (read == 0) break;
        const std::size_t kept = std::min<std::size_t>(read, limit - start.bytes.size());
        start.bytes.insert(start.bytes.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(kept));
        if (everyByte) {
            everyByte(chunk.data(), read);
        } else if (start.bytes.size() == limit) {
            break;
        }
    }
    return start;
}

}  // namespace zubrel::platform
