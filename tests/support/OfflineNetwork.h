// Moves the calling thread into a fresh network namespace of its own, with nothing but a
// loopback interface that is down, for the scope's lifetime. Connects and host-name lookups made
// meanwhile fail at once and nothing reaches any network. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace zubrel::testing {

class OfflineNetwork {
public:
    OfflineNetwork() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered_ = original_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
    }
    ~OfflineNetwork() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    OfflineNetwork(const OfflineNetwork&) = delete;
    OfflineNetwork& operator=(const OfflineNetwork&) = delete;

    bool Entered() const { return entered_; }

    // Empty when this process may make a namespace, else the reason it may not.
    static std::string WhyUnavailable() {
        return ::geteuid() == 0 ? std::string() : "a network namespace needs root";
    }

private:
    int original_ = -1;
    bool entered_ = false;
};

}  // namespace zubrel::testing
