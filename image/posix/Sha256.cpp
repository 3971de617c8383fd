// SHA-256 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "image/Sha256.h"

namespace zubrel::image {

// Keeps one libcrypto digest context alive from construction to destruction and feeds it piece by
// piece. The ok flag starts false when the context cannot be created or set up, and one failed
// update lowers it for good. HexDigest then answers with an empty string.
struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const std::uint8_t* data, std::size_t size) {
    state_->ok = state_->ok && EVP_DigestUpdate(state_->context, data, size) == 1;
}

std::string Sha256::HexDigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest.data(), &digestSize) != 1) {
        return {};
    }
    std::string hex;
    for (unsigned int i = 0; i < digestSize; ++i) {
        std::array<char, 3> pair{};
        // Two digits and the terminator fill the pair: byte 0x0a gives "0a", leading zero kept.
        std::snprintf(pair.data(), pair.size(), "%02x", digest[i]);
        hex += pair.data();
    }
    return hex;
}

}  // namespace zubrel::image
