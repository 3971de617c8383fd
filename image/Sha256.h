// SHA-256 of an image file, the record of what was flashed: lower-case hex, as sha256sum
// prints it. The digest comes from the platform's well-kept library (libcrypto on Linux,
// CNG on Windows), one implementation file each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zubrel::image {

// 64 lower-case hex digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

// The digest of the whole file, or nothing when it cannot be read.
std::optional<std::string> FileSha256Hex(const std::string& path);

}  // namespace zubrel::image
