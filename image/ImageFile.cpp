// An image file loaded by the rules every front-end shares.
#include "image/ImageFile.h"

#include <algorithm>
#include <array>
#include <optional>

#include "image/LoadTexts.h"
#include "image/Sha256.h"

namespace zubrel::image {

ImageFacts LoadImageFile(const std::string& path, ImageState& image) {
    ImageFacts facts;
    facts.path = path;
    // The digest is of the bytes this read loaded: a file replaced meanwhile cannot leave the
    // record of another image. The same read keeps the 16 bytes the last block takes past the
    // buffer and sees whether what no block reaches is padding: one byte, 0x00 or 0xFF, to the
    // end.
    Sha256 digest;
    std::int64_t offset = 0;
    std::array<std::uint8_t, kHeaderSize> pastBuffer{};
    std::optional<std::uint8_t> padding;
    bool padded = true;
    const LoadResult loaded =
        image.LoadFromFile(path, [&](const std::uint8_t* bytes, std::size_t count) {
            digest.Update(bytes, count);
            for (std::size_t i = 0; i < count; ++i, ++offset) {
                if (offset < kImageBufferSize) continue;
                if (offset < kMostBytesSent) {
                    pastBuffer[static_cast<std::size_t>(offset - kImageBufferSize)] = bytes[i];
                    continue;
                }
                if (!padding) padding = bytes[i];
                padded = padded && bytes[i] == *padding && (*padding == 0x00 || *padding == 0xFF);
            }
        });
    if (loaded.outcome == LoadOutcome::OpenFailed) {
        facts.text = texts::kFileOpenError;
        facts.openProblem = loaded.openProblem;
        return facts;
    }
    if (offset > kImageBufferSize) {
        image.SetBytesPastBuffer(
            pastBuffer.data(),
            static_cast<std::int32_t>(std::min<std::int64_t>(offset, kMostBytesSent) -
                                      kImageBufferSize));
    }
    facts.sha256 = digest.HexDigest();
    facts.bytes = loaded.bytesRead;
    facts.fileBytes = offset;
    facts.unsent = std::max<std::int64_t>(0, offset - kMostBytesSent);
    facts.cutShort = !padded;
    facts.signature = loaded.signatureValid;
    facts.payload = image.PayloadLength();
    facts.blocks = image.PayloadLength() / kBlockSize;
    facts.programmable = image.HoldsProgrammableImage() && !facts.cutShort;
    facts.text = !loaded.signatureValid ? texts::kFileFormatError
                 : facts.cutShort
                     ? "the file has " + std::to_string(facts.fileBytes) +
                           " bytes and a device takes at most " + std::to_string(kMostBytesSent) +
                           " of them; the last " + std::to_string(facts.unsent) +
                           " are not padding (one byte, 0x00 or 0xFF, to the end): nothing sent"
                 : facts.programmable ? texts::kVersionText
                                      : texts::kNoValidImage;
    return facts;
}

std::string TextWithReason(const ImageFacts& facts) {
    if (facts.openProblem.empty()) return facts.text;
    return facts.text + " (" + facts.openProblem + ")";
}

}  // namespace zubrel::image
