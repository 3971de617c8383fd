// SHA-256 of an image file, the record of what was flashed: lower-case hex, as sha256sum
// prints it. The digest comes from the platform's well-kept library (libcrypto on Linux,
// CNG on Windows), one implementation file each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zubrel::image {

// A digest taken piece by piece, as a file is read.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const std::uint8_t* data, std::size_t size);
    // 64 lower-case hex digits of everything given so far; empty when the platform's library
    // failed. Call once.
    std::string HexDigest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 lower-case hex digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t size);

// The digest of the whole file, or nothing when it cannot be read.
std::optional<std::string> FileSha256Hex(const std::string& path);

}  // namespace zubrel::image
