// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "image/Sha256.h"

namespace zubrel::image {

std::string Sha256Hex(const std::uint8_t* data, std::size_t size) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    EVP_Digest(data, size, digest.data(), &digestSize, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < digestSize; ++i) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        hex += pair.data();
    }
    return hex;
}

}  // namespace zubrel::image
