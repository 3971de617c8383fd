// The loaded firmware image: the bytes that Load BIN read, the payload length that is
// flashed, and whether the image carried the device's signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/RegularFile.h"

namespace zubrel::image {

constexpr std::int32_t kImageBufferSize = 131072;  // at most this much of a file is used
constexpr std::int32_t kHeaderSize = 16;           // never sent to the device
constexpr std::int32_t kBlockSize = 256;
constexpr char kSignature[] = "MURDAX";
constexpr std::int32_t kSignatureSize = 6;
// The most of a file the largest payload can send: the buffer and the 16 bytes behind it.
constexpr std::int32_t kMostBytesSent = kImageBufferSize + kHeaderSize;

// ((count - 16) + 255) AND 0xFFF00: the payload after the header, rounded up to whole blocks.
std::int32_t PayloadLengthForCount(std::int32_t count);

// True when the first six of the `count` bytes are exactly "MURDAX".
bool HasSignature(const std::uint8_t* bytes, std::int32_t count);

enum class LoadOutcome {
    Loaded,      // the file was read; see bytesRead and signatureValid
    OpenFailed,  // not a readable regular file; nothing changed
};

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::OpenFailed;
    std::int32_t bytesRead = 0;
    bool signatureValid = false;
    std::string openProblem;  // OpenFailed: why, in the system's words ("Permission denied")
};

class ImageState {
public:
    ImageState();

    // Reads at most kImageBufferSize bytes of the file at `path`. A file that cannot be opened
    // or read (gone, a directory, a FIFO or device, no permission, a read error) leaves the
    // state untouched. With `everyByte`, the same read goes on to the file's end and hands it
    // every byte, those loaded first (a digest of the file that was loaded).
    LoadResult LoadFromFile(const std::string& path, const platform::ByteSink& everyByte = {});

    // Takes `count` bytes as if they had been read from a file (count is cut at
    // kImageBufferSize). Everything behind them is zeroed, so no earlier image leaks into
    // the last block.
    LoadResult Replace(const std::uint8_t* bytes, std::int32_t count);

    // Puts up to kHeaderSize bytes into the 16 behind the buffer, which the last block of the
    // largest payload reaches (zero after every load). Load BIN leaves them zero; the command
    // line fills them from the file, so that a file of 16 header bytes and 128 KiB of firmware
    // goes out whole.
    void SetBytesPastBuffer(const std::uint8_t* bytes, std::int32_t count);

    // The main window sets the payload length to 0 when it opens.
    void ResetPayloadLength() { payloadLength_ = 0; }

    std::int32_t PayloadLength() const { return payloadLength_; }
    bool SignatureValid() const { return signatureValid_; }
    // A payload the Program command may send: signed and not empty.
    bool HoldsProgrammableImage() const { return signatureValid_ && payloadLength_ > 0; }

    // The 256 bytes at `offset` of the image buffer. Valid for every block offset below
    // PayloadLength(); the last block of the largest payload reaches 16 zero bytes that sit
    // behind the buffer for that purpose.
    const std::uint8_t* BlockAt(std::int32_t offset) const;

    const std::uint8_t* ImageBuffer() const { return buffer_.data(); }

private:
    std::array<std::uint8_t, kImageBufferSize + kHeaderSize> buffer_{};
    std::int32_t payloadLength_ = 0;
    bool signatureValid_ = false;
};

}  // namespace zubrel::image
