// Loading of firmware image files and the payload length rule.
#include "ImageState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zubrel::image {

std::int32_t PayloadLengthForCount(std::int32_t count) {
    return ((count - kHeaderSize) + (kBlockSize - 1)) & 0xFFF00;
}

bool HasSignature(const std::uint8_t* bytes, std::int32_t count) {
    return count >= kSignatureSize && std::memcmp(bytes, kSignature, kSignatureSize) == 0;
}

ImageState::ImageState() = default;

namespace {

// Owns a file descriptor for the length of one load.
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

// Reads up to `limit` bytes; false on a read error. O_NONBLOCK on the open keeps a FIFO or
// device from hanging the window; only regular files get this far.
bool ReadUpTo(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
    out.resize(limit);
    std::size_t total = 0;
    while (total < limit) {
        const ssize_t n = ::read(fd, out.data() + total, limit - total);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        total += static_cast<std::size_t>(n);
    }
    out.resize(total);
    return true;
}

}  // namespace

LoadResult ImageState::LoadFromFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return {};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};

    std::vector<std::uint8_t> bytes;
    if (!ReadUpTo(file.get(), bytes, kImageBufferSize)) return {};
    return Replace(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

LoadResult ImageState::Replace(const std::uint8_t* bytes, std::int32_t count) {
    count = std::clamp<std::int32_t>(count, 0, kImageBufferSize);
    std::copy_n(bytes, count, buffer_.begin());
    std::fill(buffer_.begin() + count, buffer_.end(), std::uint8_t{0});
    payloadLength_ = PayloadLengthForCount(count);
    signatureValid_ = HasSignature(buffer_.data(), count);
    return {LoadOutcome::Loaded, count, signatureValid_};
}

const std::uint8_t* ImageState::BlockAt(std::int32_t offset) const {
    assert(offset >= 0 && offset + kBlockSize <= static_cast<std::int32_t>(buffer_.size()));
    return buffer_.data() + offset;
}

}  // namespace zubrel::image
