// setns(2) on /var/run/netns/NAME, which `ip netns add` creates; the thread's own namespace is
// kept open so that the way back always works.
#include "NetnsScope.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace zubrel::e2e {

NetnsScope::NetnsScope(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ >= 0 && target >= 0) entered_ = ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

NetnsScope::~NetnsScope() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) {
        // Tearing the LAN down from inside it would leave the process on the wrong network.
        std::abort();
    }
    if (original_ >= 0) ::close(original_);
}

}  // namespace zubrel::e2e
