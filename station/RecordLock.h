// The lock that keeps a second station from writing a record another one writes: a lock file
// beside the record, holding the pid of the station that has it. The system frees it when that
// station ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace zubrel::station {

class RecordLock {
public:
    virtual ~RecordLock() = default;

    // The lock of `recordPath`, or nothing with the reason in `why` (naming the station that
    // holds it where it can).
    static std::unique_ptr<RecordLock> Take(const std::string& recordPath, std::string& why);
};

}  // namespace zubrel::station
