// A record that runs append to is written by one run at a time: the run that writes it holds a
// lock file beside it (RECORD.lock) and names itself in it, so that another run can say who is
// writing. The lock goes with the process, however it ends. One implementation per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zubrel::platform {

class RecordLock {
public:
    // The lock of `record` for this process, which writes "pid N: `what`" into the lock file;
    // nullptr when another process holds it (`holder` then says what that one wrote) or the
    // lock file cannot be made (`holder` says why).
    static std::unique_ptr<RecordLock> Take(const std::string& record, const std::string& what,
                                            std::string& holder);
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
