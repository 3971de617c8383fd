// Appending on Linux: one write(2) of the whole line, the rest written after a short one; when
// the rest cannot be, what was written is cut off with ftruncate(2), which needs no free space.
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zubrel::platform {

namespace {

class PosixAppendFile final : public AppendFile {
public:
    explicit PosixAppendFile(int fd) : fd_(fd) {}
    ~PosixAppendFile() override { ::close(fd_); }
    PosixAppendFile(const PosixAppendFile&) = delete;
    PosixAppendFile& operator=(const PosixAppendFile&) = delete;

    std::string Append(const std::string& bytes) override {
        struct stat before {};
        if (::fstat(fd_, &before) != 0) return std::strerror(errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                std::string why = std::strerror(written < 0 ? errno : ENOSPC);
                if (done > 0) {
                    const std::string cut = CutTo(static_cast<std::uint64_t>(before.st_size));
                    if (!cut.empty()) why += "; the part written could not be cut off: " + cut;
                }
                return why;
            }
        }
        return {};
    }

    std::string CutTo(std::uint64_t size) override {
        int cut = 0;
        do {
            cut = ::ftruncate(fd_, static_cast<off_t>(size));
        } while (cut != 0 && errno == EINTR);
        return cut == 0 ? std::string() : std::strerror(errno);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<PosixAppendFile>(fd);
}

}  // namespace zubrel::platform
