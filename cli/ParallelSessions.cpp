// A thread that cannot be made ends one device's run, never the process: every thread that was
// made is joined before the caller goes on.
#include "cli/ParallelSessions.h"

#include <system_error>
#include <vector>

namespace zubrel::cli {

std::thread StartThread(std::function<void()> work) { return std::thread(std::move(work)); }

void RunAtOnce(std::size_t count, const std::function<void(std::size_t)>& session,
               const std::function<void(std::size_t, const std::string&)>& couldNotStart,
               const ThreadStarter& start) {
    std::vector<std::thread> running;
    running.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            running.push_back(start([&session, i] { session(i); }));
        } catch (const std::system_error& error) {
            couldNotStart(i, error.what());
        }
    }
    for (std::thread& thread : running) thread.join();
}

}  // namespace zubrel::cli
