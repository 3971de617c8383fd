// Reading the start of a regular file without ever blocking on a FIFO or a device: what Load
// BIN reads an image with, and what the password setting reads its file with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zubrel::platform {

struct RegularFileStart {
    std::vector<std::uint8_t> bytes;  // at most the limit asked for
    unsigned permissions = 0;         // the file's permission bits (07777)
};

// Nothing when the path is not a regular file that can be opened and read.
std::optional<RegularFileStart> ReadRegularFile(const std::string& path, std::size_t limit);

}  // namespace zubrel::platform
