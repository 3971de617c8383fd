// Every program says its name and version with --version and ends there: on standard output,
// exit status 0, without a display (a window that tried to open would fail without one).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "CapturedRun.h"

namespace {

using zubrel::e2e::CapturedRun;

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class ProgramVersionsTest : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramVersionsTest, versionIsSaidWithoutADisplayAndExitsZero) {
    const CapturedRun run = CapturedRun::Of({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                             "QT_QPA_PLATFORM", GetParam().path, "--version"},
                                            std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(GetParam().name) + " " + ZUBREL32_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramVersionsTest, ::testing::Values(ZUBREL32_PROGRAMS),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
