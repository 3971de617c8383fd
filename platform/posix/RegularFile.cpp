// O_NONBLOCK on the open keeps a FIFO or device from hanging the caller; only regular files are
// read.
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zubrel::platform {

namespace {

// Reads a file in chunks of up to 65536 bytes, keeping the first bytes up to the limit and
// offering every chunk to the sink if there is one. The descriptor wrapper closes the file on each
// way out. A read error discards what was gathered and returns nothing.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit,
                                                const ByteSink& everyByte, std::string* whyNot) {
    const auto failed = [whyNot](std::string why) -> std::optional<RegularFileStart> {
        if (whyNot != nullptr) *whyNot = std::move(why);
        return std::nullopt;
    };
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) return failed(std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return failed(std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode)) return failed(kNotARegularFile);
    RegularFileStart start;
    start.permissions = static_cast<unsigned>(info.st_mode & 07777);
    start.owner = static_cast<long>(info.st_uid);
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(std::strerror(errno));
        }
        const auto count = static_cast<std::size_t>(n);
        const std::size_t kept = std::min(count, limit - start.bytes.size());
        start.bytes.insert(start.bytes.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(kept));
        if (everyByte) {
            everyByte(chunk.data(), count);
        } else if (start.bytes.size() == limit) {
            break;
        }
    }
    return start;
}

}  // namespace zubrel::platform
