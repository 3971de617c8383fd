// The page and what it needs, built into the program: a line's computer is often offline, and
// nothing is loaded from elsewhere.
#pragma once

#include <cstddef>
#include <vector>

namespace zubrel::stationweb {

struct PageAsset {
    const char* path;  // "/", "/station.css", ...
    const char* contentType;
    const char* bytes;
    std::size_t size;
};

const std::vector<PageAsset>& PageAssets();

}  // namespace zubrel::stationweb
