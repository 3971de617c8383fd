// Moves the calling thread into a named network namespace for the scope's lifetime. Sockets
// opened meanwhile belong to that namespace for good; the thread goes back on destruction.
#pragma once

#include <string>

namespace zubrel::e2e {

class NetnsScope {
public:
    explicit NetnsScope(const std::string& name);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    bool Entered() const { return entered_; }

private:
    int original_ = -1;
    bool entered_ = false;
};

}  // namespace zubrel::e2e
