// The live lines of `program` on a console that takes its lines slowly, or not at all: a pipe
// nobody reads stands in for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/Report.h"

namespace zubrel::cli {
namespace {

constexpr char kSha256[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A console that takes its lines slowly (the Windows console can take tens of milliseconds a
// line) never holds a session: here it takes none at all until the sessions are done.
TEST(TextReportTest, ASessionNeverWaitsOnAConsoleThatDoesNotTakeItsLines) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::FILE* console = ::fdopen(ends[1], "w");
    ASSERT_NE(console, nullptr);
    const std::string filler(1 << 16, 'x');
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);
    auto report = MakeTextReport(console, true, false);

    const auto start = std::chrono::steady_clock::now();
    for (int unit = 0; unit < 4; ++unit) {
        const UnitName name{"198.18.0." + std::to_string(11 + unit), "eth0", ""};
        report->Start(name, 4096, kSha256);
        for (std::int32_t accepted = 256; accepted <= 4096; accepted += 256) {
            report->Progress(name, accepted, 4096);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        report->Result({name, {ProgramOutcome::Succeeded, false}, 1.0});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    std::thread drain([&] {
        char buffer[4096];
        while (::read(ends[0], buffer, sizeof buffer) > 0) {
        }
    });
    report->Summary({});
    report.reset();
    std::fclose(console);
    drain.join();
    ::close(ends[0]);
}

}  // namespace
}  // namespace zubrel::cli
