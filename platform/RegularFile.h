// Reading the start of a regular file without ever blocking on a FIFO or a device: what Load
// BIN reads an image with, and what the password setting reads its file with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zubrel::platform {

struct RegularFileStart {
    std::vector<std::uint8_t> bytes;  // at most the limit asked for
    unsigned permissions = 0;         // the file's permission bits (07777)
    long owner = -1;                  // the user it belongs to (a uid); -1: the platform says none
};

// Takes the bytes of a file in order, as they are read.
using ByteSink = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

// Nothing when the path is not a regular file that can be opened and read; then `whyNot`, when
// given, says why in the system's words ("No such file or directory", "Permission denied",
// "Is a directory", "not a regular file"). With `everyByte` the same pass reads on to the file's
// end and hands it every byte read, kept or not: what it saw is the very file the start was
// taken from, even if the file is replaced meanwhile.
std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit,
                                                const ByteSink& everyByte = {},
                                                std::string* whyNot = nullptr);

// What whyNot says of something that is there but is neither a folder nor a regular file (a
// FIFO, a device).
constexpr char kNotARegularFile[] = "not a regular file";

}  // namespace zubrel::platform
