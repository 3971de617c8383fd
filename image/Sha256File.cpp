// Reads the whole file, so that the digest is the one sha256sum shows for it, even where only
// its first 131072 bytes are flashed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "image/Sha256.h"

namespace zubrel::image {

std::optional<std::string> FileSha256Hex(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) return std::nullopt;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    return Sha256Hex(bytes.data(), bytes.size());
}

}  // namespace zubrel::image
