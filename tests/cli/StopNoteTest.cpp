// The note a stop request leaves on standard error: "Ctrl+C again" only to a person who pressed
// Ctrl+C at a terminal; a service's journal and a script are told of a second signal instead.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cli/Interrupt.h"

namespace zubrel::cli {
namespace {

struct NoteCase {
    const char* name;
    int presses;
    int signal;
    bool onTerminal;
    std::string expected;
};

class StopNoteTest : public ::testing::TestWithParam<NoteCase> {};

TEST_P(StopNoteTest, saysWhatASecondRequestDoesInTheTermsOfWhoeverAsked) {
    EXPECT_EQ(StopNote(GetParam().presses, GetParam().signal, GetParam().onTerminal),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StopNoteTest,
    ::testing::Values(
        NoteCase{"ctrlCAtATerminal", 1, SIGINT, true,
                 "\nzubrel32-flash: interrupted: running sessions finish, none starts; Ctrl+C "
                 "again closes them at once\n"},
        NoteCase{"sigintWithoutATerminal", 1, SIGINT, false,
                 "\nzubrel32-flash: interrupted (SIGINT): running sessions finish, none starts; a "
                 "second signal closes them at once\n"},
        NoteCase{"sigtermAtATerminal", 1, SIGTERM, true,
                 "\nzubrel32-flash: asked to stop (SIGTERM): running sessions finish, none starts; "
                 "a second signal closes them at once\n"},
        NoteCase{"sigtermIntoTheJournal", 1, SIGTERM, false,
                 "\nzubrel32-flash: asked to stop (SIGTERM): running sessions finish, none starts; "
                 "a second signal closes them at once\n"},
        NoteCase{"theSecond", 2, SIGINT, true, "\nzubrel32-flash: closing every session\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zubrel::cli
