// Every chosen device's session at the same time, each on a thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace zubrel::cli {

// Starts a thread for `work`; throws std::system_error when the system can make none.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

std::thread StartThread(std::function<void()> work);

// Runs session(i) for i in 0..count-1 at the same time and returns once every one has ended.
// A session whose thread cannot be made is not run: couldNotStart(i, why) is called instead and
// the others go on.
void RunAtOnce(std::size_t count, const std::function<void(std::size_t)>& session,
               const std::function<void(std::size_t, const std::string&)>& couldNotStart,
               const ThreadStarter& start = StartThread);

}  // namespace zubrel::cli
