// A file that lines are appended to whole: each Append is one write of all its bytes, and a
// write the disk cut short is cut back off again, so that a full disk never leaves part of a
// line in the file. The station's record writes through it; tests put a disk that fills up in
// its place. One implementation per platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zubrel::platform {

class AppendFile {
public:
    // `path` opened for appending, created when missing; nullptr, with the reason in `why`,
    // when it cannot be.
    static std::unique_ptr<AppendFile> Open(const std::string& path, std::string& why);

    virtual ~AppendFile() = default;
    // Empty when all of `bytes` are at the file's end; else the system's reason ("No space
    // left on device"), and the file is as it was.
    virtual std::string Append(const std::string& bytes) = 0;
    // Cuts the file to its first `size` bytes; empty when done, else the reason.
    virtual std::string CutTo(std::uint64_t size) = 0;
};

}  // namespace zubrel::platform
