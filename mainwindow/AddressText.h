// The target address as the address dialog hands it over: at most 99 bytes of what was typed.
#pragma once

#include <cstddef>
#include <string>

namespace zubrel {

constexpr std::size_t kTargetAddressLimit = 99;  // bytes, before the terminator

// The first kTargetAddressLimit bytes of `typed` (UTF-8), shortened further so that no
// character is cut in two. Nothing is trimmed.
std::string CutToTargetAddressLimit(const std::string& typed);

}  // namespace zubrel
