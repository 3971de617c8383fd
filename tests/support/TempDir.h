// A scratch folder for one test, removed with everything in it when the test ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image/ImageState.h"

namespace zubrel::testing {

class TempDir {
public:
    // A new folder of its own (create_directory fails on a name that exists), by the standard
    // library alone so that the Windows build's tests have it too.
    TempDir() {
        std::random_device seed;
        std::mt19937_64 names(seed());
        const std::filesystem::path parent = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                parent / ("zubrel32-" + std::to_string(names() % 1000000000000ULL));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate;
                return;
            }
        }
        std::abort();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Path() const { return path_.string(); }

    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const std::string path = File(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    std::filesystem::path path_;
};

// An image of `count` bytes: "MURDAX", then a pattern that tells every offset apart
// (byte i is (i * 7 + pattern) mod 251, never a run of zeros that would hide a padding fault).
inline std::vector<std::uint8_t> MakeImage(std::size_t count, std::uint8_t pattern = 1,
                                           bool signed_ = true) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + pattern) % 251 + 1);
    }
    const char signature[] = "MURDAX";
    if (signed_) {
        for (std::size_t i = 0; i < 6 && i < count; ++i) bytes[i] = signature[i];
    }
    return bytes;
}

// What a device must hold after a transfer of `image`: the bytes after the header, in whole
// blocks, zero behind the end of the file.
inline std::vector<std::uint8_t> ExpectedPayload(const std::vector<std::uint8_t>& image) {
    const auto count =
        static_cast<std::int32_t>(std::min<std::size_t>(image.size(), image::kImageBufferSize));
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(image::PayloadLengthForCount(count)),
                                      0);
    for (std::size_t i = 0; i < payload.size() && 16 + i < image.size(); ++i) {
        payload[i] = image[16 + i];
    }
    return payload;
}

}  // namespace zubrel::testing
