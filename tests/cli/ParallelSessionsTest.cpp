// Sessions at the same time: a thread the system cannot make ends that device's run alone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include "cli/ParallelSessions.h"

namespace zubrel::cli {
namespace {

TEST(RunAtOnceTest, ASessionWithoutAThreadIsReportedAndTheOthersStillRun) {
    std::mutex mutex;
    std::set<std::size_t> ran;
    std::set<std::size_t> refused;
    int starts = 0;
    const ThreadStarter failSecond = [&](std::function<void()> work) {
        if (++starts == 2) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(work));
    };

    RunAtOnce(
        4,
        [&](std::size_t i) {
            std::lock_guard<std::mutex> lock(mutex);
            ran.insert(i);
        },
        [&](std::size_t i, const std::string& why) {
            EXPECT_FALSE(why.empty());
            refused.insert(i);
        },
        failSecond);

    EXPECT_EQ(ran, (std::set<std::size_t>{0, 2, 3}));
    EXPECT_EQ(refused, (std::set<std::size_t>{1}));
}

TEST(RunAtOnceTest, EverySessionRunsAtTheSameTime) {
    std::atomic<int> waiting{0};
    RunAtOnce(
        3,
        [&](std::size_t) {
            // Each session ends only once all three have begun.
            ++waiting;
            while (waiting.load() < 3) std::this_thread::yield();
        },
        [](std::size_t, const std::string&) { ADD_FAILURE(); });
    EXPECT_EQ(waiting.load(), 3);
}

}  // namespace
}  // namespace zubrel::cli
