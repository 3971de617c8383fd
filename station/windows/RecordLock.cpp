// LockFileEx on "<record>.lock": released by the system when the process ends.
#include "station/RecordLock.h"

#include <windows.h>

#include <filesystem>

namespace zubrel::station {

namespace {

// Take creates or opens the lock file beside the record and tries for an exclusive lock on its
// first byte without waiting. On success the open handle passes to a FileLock, whose destructor
// closes it and so gives up the lock. The caller therefore holds the record exactly as long as it
// keeps the returned object.
class FileLock final : public RecordLock {
public:
    explicit FileLock(HANDLE file) : file_(file) {}
    ~FileLock() override { ::CloseHandle(file_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<RecordLock> RecordLock::Take(const std::string& recordPath, std::string& why) {
    const std::filesystem::path path = std::filesystem::u8path(recordPath + ".lock");
    // Opened with read and write sharing, so a second station gets past this open and is turned
    // away at the lock below, with the message that explains one writer.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "cannot open " + recordPath + ".lock";
        return nullptr;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                      &whole)) {
        ::CloseHandle(file);
        why = "another station writes " + recordPath +
              ": one record has one writer; give this station a record of its own (--record)";
        return nullptr;
    }
    return std::make_unique<FileLock>(file);
}

}  // namespace zubrel::station
