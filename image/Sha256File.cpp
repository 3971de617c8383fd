// What both platforms share: the one-piece digest and the digest of a whole file, read once
// through the same reader as the image, so that it is the one sha256sum shows for the file even
// where only its first 131072 bytes are flashed.
#include "platform/RegularFile.h"
#include "image/Sha256.h"

namespace zubrel::image {

std::string Sha256Hex(const std::uint8_t* data, std::size_t size) {
    Sha256 digest;
    digest.Update(data, size);
    return digest.HexDigest();
}

std::optional<std::string> FileSha256Hex(const std::string& path) {
    Sha256 digest;
    const auto read = platform::ReadRegularFile(
        path, 0,
        [&digest](const std::uint8_t* bytes, std::size_t count) { digest.Update(bytes, count); });
    if (!read) return std::nullopt;
    return digest.HexDigest();
}

}  // namespace zubrel::image
