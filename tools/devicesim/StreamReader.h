// Buffered reads from the session's TCP connection: exact counts, expected texts, lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace devicesim {

enum class ReadResult { Ok, Closed, Failed };

class StreamReader {
public:
    // A signal that sets `stop` ends a waiting read as a failure.
    StreamReader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

    ReadResult ReadExact(std::uint8_t* out, std::size_t count);
    // Reads expected.size() bytes but stops at the first one that differs; `received` gets the
    // bytes read. Ok with received == expected means a match.
    ReadResult ReadExpected(const std::string& expected, std::string& received);
    // Reads up to and including "\r\n", at most `limit` bytes; stops early at the limit.
    ReadResult ReadLine(std::string& line, std::size_t limit);
    // Waits until the peer closes, at most timeoutMs (-1: no limit); bytes that arrive are
    // dropped. True when the peer closed.
    bool WaitForClose(int timeoutMs);

private:
    ReadResult Next(std::uint8_t& byte);
    ReadResult Fill();

    int fd_;
    const std::atomic<bool>& stop_;
    std::uint8_t buffer_[4096] = {};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace devicesim
