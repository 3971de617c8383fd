// Reads of the flash session, with a buffer so a 256-byte block is not 256 system calls.
#include "StreamReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace devicesim {

// Overwrites the buffer from its start, so it may run only when begin_ == end_ or when unread
// bytes are meant to be dropped. On Closed or Failed the indices stay as they were.
ReadResult StreamReader::Fill() {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return ReadResult::Ok;
        }
        if (n == 0) return ReadResult::Closed;
        // An interrupted recv is retried unless stop_ is set; then the interruption is reported as
        // Failed, which lets a signal end a blocked read.
        if (errno != EINTR || stop_.load()) return ReadResult::Failed;
    }
}

ReadResult StreamReader::Next(std::uint8_t& byte) {
    if (begin_ == end_) {
        const ReadResult filled = Fill();
        if (filled != ReadResult::Ok) return filled;
    }
    byte = buffer_[begin_++];
    return ReadResult::Ok;
}

ReadResult StreamReader::ReadExact(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        if (begin_ == end_) {
            const ReadResult filled = Fill();
            if (filled != ReadResult::Ok) return filled;
        }
        // With 100 bytes buffered and count 256, this pass copies 100 and the next Fill supplies
        // the other 156. Surplus bytes stay buffered for the next read.
        std::size_t take = end_ - begin_;
        if (take > count) take = count;
        for (std::size_t i = 0; i < take; ++i) out[i] = buffer_[begin_ + i];
        begin_ += take;
        out += take;
        count -= take;
    }
    return ReadResult::Ok;
}

ReadResult StreamReader::ReadExpected(const std::string& expected, std::string& received) {
    received.clear();
    for (const char want : expected) {
        std::uint8_t byte = 0;
        const ReadResult result = Next(byte);
        if (result != ReadResult::Ok) return result;
        received += static_cast<char>(byte);
        // The differing byte is already in received: expecting "abc" and reading "abx" gives "abx"
        // and still returns Ok, so the caller must compare the texts.
        if (static_cast<char>(byte) != want) break;
    }
    return ReadResult::Ok;
}

ReadResult StreamReader::ReadLine(std::string& line, std::size_t limit) {
    line.clear();
    while (line.size() < limit) {
        std::uint8_t byte = 0;
        const ReadResult result = Next(byte);
        if (result != ReadResult::Ok) return result;
        line += static_cast<char>(byte);
        // Only the pair ends the line; a lone '\r' or '\n' is kept as ordinary content.
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
    }
    return ReadResult::Ok;
}

bool StreamReader::WaitForClose(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    begin_ = end_ = 0;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Recomputed on each pass, so neither arriving data nor a signal extends the total
            // wait.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            wait = static_cast<int>(left.count());
        }
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR && !stop_.load()) continue;
        if (ready <= 0) return false;
        const ReadResult result = Fill();
        begin_ = end_ = 0;
        // A failed read, such as on a reset connection, also ends the wait with true.
        if (result != ReadResult::Ok) return true;
    }
}

}  // namespace devicesim
