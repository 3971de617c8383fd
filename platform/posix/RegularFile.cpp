// O_NONBLOCK on the open keeps a FIFO or device from hanging the caller; only regular files are
// read.
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zubrel::platform {

namespace {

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

std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    RegularFileStart start;
    start.permissions = static_cast<unsigned>(info.st_mode & 07777);
    start.bytes.resize(limit);
    std::size_t total = 0;
    while (total < limit) {
        const ssize_t n = ::read(file.get(), start.bytes.data() + total, limit - total);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        total += static_cast<std::size_t>(n);
    }
    start.bytes.resize(total);
    return start;
}

}  // namespace zubrel::platform
