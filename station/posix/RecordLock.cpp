// flock on "<record>.lock": released by the kernel when the process ends.
#include "station/RecordLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zubrel::station {

namespace {

// Owns the descriptor, and with it the lock: closing it gives the lock up. Copying is barred
// because two owners would close the same descriptor twice.
class FlockLock final : public RecordLock {
public:
    explicit FlockLock(int fd) : fd_(fd) {}
    ~FlockLock() override { ::close(fd_); }
    FlockLock(const FlockLock&) = delete;
    FlockLock& operator=(const FlockLock&) = delete;

private:
    int fd_;
};

}  // namespace

std::unique_ptr<RecordLock> RecordLock::Take(const std::string& recordPath, std::string& why) {
    const std::string path = recordPath + ".lock";
    // Opened without truncating, since the file may hold the pid of a running station. O_CLOEXEC
    // keeps a program started by exec from inheriting the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // LOCK_NB makes a taken lock fail at once instead of waiting for its holder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {};
        const ssize_t got = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        const std::string pid = got > 0 ? std::string(holder, static_cast<std::size_t>(got)) : "";
        why = "another station writes " + recordPath +
              (pid.empty() ? std::string() : " (process " + pid + ")") +
              ": one record has one writer; give this station a record of its own (--record)";
        return nullptr;
    }
    const std::string pid = std::to_string(::getpid());
    // Emptied first, or a shorter pid would keep the old one's tail: 678 over 12345 would read
    // 67845.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    return std::make_unique<FlockLock>(fd);
}

}  // namespace zubrel::station
