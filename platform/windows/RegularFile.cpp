// Regular files on Windows: the path is UTF-8 and opened through the wide-character API, so
// names in any script work. Only disk files are read; a pipe, console or device is refused.
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "platform/RegularFile.h"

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

}  // namespace

std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit,
                                                const ByteSink& everyByte) {
    std::filesystem::path wide;
    try {
        wide = std::filesystem::u8path(path);
    } catch (const std::exception&) {
        return std::nullopt;  // not UTF-8
    }
    // A folder cannot be opened without FILE_FLAG_BACKUP_SEMANTICS, so it fails here too.
    const FileHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    RegularFileStart start;
    // Windows keeps access in the file's ACL, not in permission bits: none are reported here.
    start.permissions = 0;
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read,
                        nullptr)) {
            return std::nullopt;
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
