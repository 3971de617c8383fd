// The least a client can do to flash the simulated device: the session's bytes over a plain
// blocking socket, no window. The benchmark's yardstick for the tool's own transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zubrel::bench {

class RawFlashClient {
public:
    // The same conversation as the tool: request, password and command lines, login reply,
    // length line, 256-byte blocks each answered by two bytes, closing reply, close. The
    // payload is sent from `image` offset 16, PayloadLength bytes, zero behind the end.
    // True when every block was answered " ".
    static bool Flash(const std::string& address, std::uint16_t port, const std::string& password,
                      const std::vector<std::uint8_t>& image, std::int32_t payloadLength);
};

}  // namespace zubrel::bench
