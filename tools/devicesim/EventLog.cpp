// Time-stamped event lines; one write(2) per line so lines from two threads never mix.
#include "EventLog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace devicesim {

// Builds one log line in a local buffer: time, name, the caller's formatted text, then a newline.
// Formatting needs no lock because the buffer belongs to the call; the mutex covers the writing,
// so a line sent in several pieces still stays whole.
void EventLog::Write(const char* format, ...) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);

    char line[512];
    int used = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld %s: ", local.tm_hour,
                             local.tm_min, local.tm_sec, now.tv_nsec / 1000000L, name_.c_str());
    va_list args;
    va_start(args, format);
    used += std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 1, format, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so overlong text is cut to 510 bytes before the
    // newline goes in.
    if (used > static_cast<int>(sizeof line) - 2) used = static_cast<int>(sizeof line) - 2;
    line[used++] = '\n';

    std::lock_guard<std::mutex> lock(mutex_);
    const char* p = line;
    size_t left = static_cast<size_t>(used);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace devicesim
