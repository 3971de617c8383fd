// Sleeps and file output shared by both halves of the simulator.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "UniqueFd.h"

namespace devicesim {

// An absolute-deadline sleep, so a signal does not shorten it and 1 ms stays close to 1 ms.
inline void SleepMicroseconds(long microseconds) {
    if (microseconds <= 0) return;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += microseconds / 1000000;
    deadline.tv_nsec += (microseconds % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Writes to PATH.tmp and renames, so a reader never sees half a file.
inline bool WriteFileAtomically(const std::string& path, const std::uint8_t* data,
                                std::size_t size) {
    const std::string temporary = path + ".tmp";
    {
        UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file.valid()) return false;
        while (size > 0) {
            const ssize_t n = ::write(file.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace devicesim
