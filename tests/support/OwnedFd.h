// A file descriptor owned by a test, closed when it goes out of scope.
#pragma once

#include <unistd.h>

namespace zubrel::testing {

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace zubrel::testing
