// Loading of firmware image files and the payload length rule.
#include "ImageState.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace zubrel::image {

// Turns a firmware file into one zero-padded buffer that is read out in 256-byte blocks. Every
// load ends in Replace, which sets the bytes, payload length and signature flag together.
// SetBytesPastBuffer has to follow it, since each load zeroes those bytes too.
std::int32_t PayloadLengthForCount(std::int32_t count) {
    // A count of 1000 gives 984 + 255 = 1239, masked down to 1024; counts of 0 to 16 give 0.
    return ((count - kHeaderSize) + (kBlockSize - 1)) & 0xFFF00;
}

bool HasSignature(const std::uint8_t* bytes, std::int32_t count) {
    // The length is tested first, so memcmp never reads past a shorter input.
    return count >= kSignatureSize && std::memcmp(bytes, kSignature, kSignatureSize) == 0;
}

ImageState::ImageState() = default;

LoadResult ImageState::LoadFromFile(const std::string& path, const platform::ByteSink& everyByte) {
    std::string whyNot;
    const std::optional<platform::RegularFileStart> file =
        platform::ReadRegularFile(path, kImageBufferSize, everyByte, &whyNot);
    if (!file) return {LoadOutcome::OpenFailed, 0, false, whyNot};
    return Replace(file->bytes.data(), static_cast<std::int32_t>(file->bytes.size()));
}

LoadResult ImageState::Replace(const std::uint8_t* bytes, std::int32_t count) {
    count = std::clamp<std::int32_t>(count, 0, kImageBufferSize);
    std::copy_n(bytes, count, buffer_.begin());
    std::fill(buffer_.begin() + count, buffer_.end(), std::uint8_t{0});
    payloadLength_ = PayloadLengthForCount(count);
    signatureValid_ = HasSignature(buffer_.data(), count);
    return {LoadOutcome::Loaded, count, signatureValid_, {}};
}

void ImageState::SetBytesPastBuffer(const std::uint8_t* bytes, std::int32_t count) {
    count = std::clamp<std::int32_t>(count, 0, kHeaderSize);
    std::copy_n(bytes, count, buffer_.begin() + kImageBufferSize);
}

const std::uint8_t* ImageState::BlockAt(std::int32_t offset) const {
    // The last offset that fits is 131088 - 256 = 130832.
    assert(offset >= 0 && offset + kBlockSize <= static_cast<std::int32_t>(buffer_.size()));
    return buffer_.data() + offset;
}

}  // namespace zubrel::image
