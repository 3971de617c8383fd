// The record's lock on Linux: flock(2) on RECORD.lock, which the kernel lets go when the
// process ends, even killed.
#include "platform/RecordLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zubrel::platform {

namespace {

// Keeps a record to one writer through an exclusive flock on a file beside it, with the holder's
// name as the file's content. Take locks first and writes the name after, and the returned object
// owns the descriptor until its destructor empties the file and closes it. Holder probes the same
// lock and reads the name when the probe fails.
std::string LockPath(const std::string& record) { return record + ".lock"; }

std::string ReadAll(int fd) {
    std::string text;
    char chunk[512];
    ssize_t got = 0;
    while ((got = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<std::size_t>(got));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text.empty() ? "a process that has not named itself yet" : text;
}

}  // namespace

std::unique_ptr<RecordLock> RecordLock::Take(const std::string& record, const std::string& what,
                                             LockRefusal& refusal) {
    const int fd = ::open(LockPath(record).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        refusal = {false,
                   "cannot create the lock file " + LockPath(record) + ": " + std::strerror(error)};
        if (error == EROFS) refusal.text += " (the record's folder is read-only)";
        if (error == EACCES) refusal.text += " (this user may not write in the record's folder)";
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        refusal = error == EWOULDBLOCK ? LockRefusal{true, ReadAll(fd)}
                                       : LockRefusal{false, "cannot lock " + LockPath(record) +
                                                                ": " + std::strerror(error)};
        ::close(fd);
        return nullptr;
    }
    const std::string line = "pid " + std::to_string(::getpid()) + ": " + what + "\n";
    [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
    return std::unique_ptr<RecordLock>(new RecordLock(fd));
}

std::string RecordLock::Holder(const std::string& record) {
    const int fd = ::open(LockPath(record).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string holder;
    // A shared request fails against Take's exclusive lock but not against another Holder call.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) holder = ReadAll(fd);
    ::close(fd);
    return holder;
}

RecordLock::~RecordLock() {
    const int fd = static_cast<int>(handle_);
    // Emptied before the close that releases the lock; afterwards the name in the file could be
    // the next holder's.
    [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
    ::close(fd);
}

}  // namespace zubrel::platform
