// Cutting the typed address at the byte limit of TargetAddress.
#include "mainwindow/AddressText.h"

namespace zubrel {

namespace {

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

std::string CutToTargetAddressLimit(const std::string& typed) {
    if (typed.size() <= kTargetAddressLimit) return typed;
    std::size_t end = kTargetAddressLimit;
    // The byte at `end` starts the first character left out; back off while it continues one.
    while (end > 0 && IsContinuationByte(static_cast<unsigned char>(typed[end]))) --end;
    return typed.substr(0, end);
}

}  // namespace zubrel
