// SHA-256 from Windows' CNG (bcrypt.dll).
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "image/Sha256.h"

namespace zubrel::image {

namespace {

// Computes the digest through two nested CNG handles, a provider and a hash made from it, each
// closed by its own wrapper. A failure at either step leaves a null handle, which State turns into
// a false ok flag. Update stops feeding once ok is false, and HexDigest then returns an empty
// string.
class AlgorithmProvider {
public:
    AlgorithmProvider() {
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM,
                                                          nullptr, 0))) {
            handle_ = nullptr;
        }
    }
    ~AlgorithmProvider() {
        if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    AlgorithmProvider(const AlgorithmProvider&) = delete;
    AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class Hash {
public:
    explicit Hash(BCRYPT_ALG_HANDLE algorithm) {
        // A provider that failed to open arrives here as null and skips the create call, so one
        // check of the hash handle covers both failures.
        if (algorithm == nullptr ||
            !BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &handle_, nullptr, 0, nullptr, 0, 0))) {
            handle_ = nullptr;
        }
    }
    ~Hash() {
        if (handle_ != nullptr) ::BCryptDestroyHash(handle_);
    }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

// Member order matters: hash is built from algorithm's handle, and destruction in reverse order
// destroys the hash before its provider is closed.
struct Sha256::State {
    AlgorithmProvider algorithm;
    Hash hash{algorithm.get()};
    bool ok = hash.get() != nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const std::uint8_t* data, std::size_t size) {
    // BCryptHashData takes at most ULONG bytes at a time.
    while (state_->ok && size > 0) {
        // With a 64-bit size of 5000000000 the first pass takes 4294967295 bytes and the second
        // the remaining 705032705.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
        state_->ok = BCRYPT_SUCCESS(
            ::BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(data), chunk, 0));
        data += chunk;
        size -= chunk;
    }
}

std::string Sha256::HexDigest() {
    // SHA-256 gives 32 bytes, and BCryptFinishHash wants the buffer size to match the digest
    // length exactly.
    std::array<UCHAR, 32> digest{};
    if (!state_->ok ||
        !BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash.get(), digest.data(), digest.size(), 0))) {
        return {};
    }
    std::string hex;
    for (const UCHAR byte : digest) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", byte);
        hex += pair.data();
    }
    return hex;
}

}  // namespace zubrel::image
