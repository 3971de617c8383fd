// A record that runs append to is written by one run at a time: the run that writes it holds a
// lock file beside it (RECORD.lock) and names itself in it, so that another run can say who is
// writing. The lock goes with the process, however it ends. One implementation per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zubrel::platform {

// Why the lock of a record was not had.
struct LockRefusal {
    // Another process holds it: `text` is what that one wrote ("pid 4120: ..."). Else the lock
    // file could not be made or locked, and `text` says why ("cannot create the lock file ...").
    bool heldByAnother = false;
    std::string text;
};

class RecordLock {
public:
    // The lock of `record` for this process, which writes "pid N: `what`" into the lock file;
    // nullptr, with the reason in `refusal`, when another process holds it or the lock file
    // cannot be made.
    static std::unique_ptr<RecordLock> Take(const std::string& record, const std::string& what,
                                            LockRefusal& refusal);
    // Empty when no process holds the lock of `record`, else what the holder wrote.
    static std::string Holder(const std::string& record);

    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    explicit RecordLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace zubrel::platform
