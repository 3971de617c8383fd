// One line per event on stderr, whole lines only, from either of the simulator's threads.
#pragma once

#include <mutex>
#include <string>

namespace devicesim {

class EventLog {
public:
    explicit EventLog(std::string name) : name_(std::move(name)) {}

    // printf-style; the line gets a time stamp and the simulator's name, and a newline.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string name_;
    std::mutex mutex_;
};

}  // namespace devicesim
