// Loading an image file as Load BIN does, with what a command line or a station must know of it
// besides: the SHA-256 of the bytes read, the bytes no block reaches, and whether those are
// padding.
#pragma once

#include <cstdint>
#include <string>

#include "image/ImageState.h"

namespace zubrel::image {

struct ImageFacts {
    std::string path;
    std::int32_t bytes = 0;  // loaded into the image buffer
    bool signature = false;
    std::int32_t payload = 0;
    std::int32_t blocks = 0;
    bool programmable = false;
    std::string text;            // what the window would show after loading it
    std::string sha256;          // of the whole file, from the read that loaded it
    std::int64_t fileBytes = 0;  // the whole file
    std::int64_t unsent = 0;     // of the file's bytes, those no block reaches
    bool cutShort = false;       // some of the unsent bytes are not padding: refused
    std::string openProblem;     // with "File open error!!": why, in the system's words
};

// Loads `path` into `image` and says what it found; only a `programmable` image may be sent.
ImageFacts LoadImageFile(const std::string& path, ImageState& image);

// The window's text, with the system's reason after it when the file could not be opened
// ("File open error!! (Permission denied)"): what a command line says, where the window keeps
// its text alone.
std::string TextWithReason(const ImageFacts& facts);

}  // namespace zubrel::image
