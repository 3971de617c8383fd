// The second lines of the command line's dead ends: where the probe looked when no device
// answered, the unit that answered instead of a target, and whose password a device refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/NextSteps.h"

namespace zubrel::cli {
namespace {

// Ends all three expected texts below. It opens with "; " so that it can follow the list of ports
// directly, and a new wording in WhereTheProbeLooked needs one change here.
constexpr char kCheck[] =
    "; a device answers only a computer on its own subnet (new units: 192.168.1.111); see "
    "troubleshooting";

// `name` becomes the last part of the test's name through the lambda at the end of the table, so
// it must be unique there and made of letters, digits or underscores.
struct ProbedCase {
    const char* name;
    std::vector<BroadcastInterface> probed;
    std::string expected;
};

// Empty on purpose: a parameterized suite needs a class of its own to bind its table of cases to.
class WhereTheProbeLookedTest : public ::testing::TestWithParam<ProbedCase> {};

// The whole text is compared, so the order of the ports, the commas and the brackets count as much
// as the words. A port whose last field is false gains ", no link" after its address, and an empty
// list gives a sentence instead of a list.
TEST_P(WhereTheProbeLookedTest, namesEachPortWithItsAddressThenWhatToCheck) {
    EXPECT_EQ(WhereTheProbeLooked(GetParam().probed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, WhereTheProbeLookedTest,
    ::testing::Values(
        ProbedCase{"onePort",
                   {{"eth0", 2, "198.18.0.1", true}},
                   std::string("probed eth0 (198.18.0.1)") + kCheck},
        ProbedCase{"aPortWithoutLink",
                   {{"eth0", 2, "198.18.0.1", true}, {"enp3s0", 3, "198.18.5.1", false}},
                   std::string("probed eth0 (198.18.0.1), enp3s0 (198.18.5.1, no link)") + kCheck},
        ProbedCase{"none",
                   {},
                   std::string("probed 255.255.255.255 through the default route: no port is up "
                               "that can broadcast") +
                       kCheck}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets just the two fields that the expected texts name. The rest of AnsweringDevice keeps its
// defaults.
AnsweringDevice Unit(const std::string& address, const std::string& port) {
    AnsweringDevice unit;
    unit.address = address;
    unit.interfaceName = port;
    return unit;
}

// `targets` are the addresses that were asked for, `answering` the units that replied. An empty
// `expected` means there is nothing to say.
struct OthersCase {
    const char* name;
    std::vector<std::string> targets;
    std::vector<AnsweringDevice> answering;
    std::string expected;
};

class OthersThatAnsweredTest : public ::testing::TestWithParam<OthersCase> {};

TEST_P(OthersThatAnsweredTest, namesTheUnitsThatAnsweredInsteadOfATarget) {
    Discovered found;
    found.answering = GetParam().answering;
    // The count is taken from the list, so the two cannot disagree in a case.
    found.count = static_cast<int>(found.answering.size());
    EXPECT_EQ(OthersThatAnswered(GetParam().targets, found), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OthersThatAnsweredTest,
    ::testing::Values(
        OthersCase{"anotherUnit",
                   {"192.168.1.111"},
                   {Unit("198.18.0.11", "eth0")},
                   "192.168.1.111 did not answer; another unit did: 198.18.0.11 on eth0"},
        OthersCase{
            "twoOthersBesideATargetThatAnswered",
            {"198.18.0.11", "198.18.0.20"},
            {Unit("198.18.0.11", "eth0"), Unit("198.18.0.12", "eth0"), Unit("198.18.1.13", "eth1")},
            "198.18.0.20 did not answer; other units did: 198.18.0.12 on eth0, "
            "198.18.1.13 on eth1"},
        OthersCase{"nobodyElse", {"198.18.0.20"}, {}, ""},
        OthersCase{
            "onlyTheTargets", {"198.18.0.11", "198.18.0.20"}, {Unit("198.18.0.11", "eth0")}, ""},
        OthersCase{"everyTargetAnswered",
                   {"198.18.0.11"},
                   {Unit("198.18.0.11", "eth0"), Unit("198.18.0.12", "eth0")},
                   ""},
        OthersCase{"noTarget", {}, {Unit("198.18.0.11", "eth0")}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PasswordCase {
    const char* name;
    // The second member is the wording of the source, which decides the note; the "x" in the first
    // merely stands for a password that was found.
    LoginPasswordReading reading;
    std::string expected;
};

class RefusedPasswordNoteTest : public ::testing::TestWithParam<PasswordCase> {};

// The path and the home folder are passed in, so the result does not depend on who runs the test.
// A source under the home folder is shown with ~, while /srv/line3/password stays whole.
TEST_P(RefusedPasswordNoteTest, namesThePasswordsSource) {
    EXPECT_EQ(
        RefusedPasswordNote(GetParam().reading, "/home/ana/.config/zubrel32/password", "/home/ana"),
        GetParam().expected);
}

// Three sources share one ending, that the factory password is tried when no setting exists. The
// source "the factory default" takes another branch: that password was itself tried, so the note
// says where to put the changed one.
INSTANTIATE_TEST_SUITE_P(
    Sources, RefusedPasswordNoteTest,
    ::testing::Values(
        PasswordCase{
            "theUsersFile",
            {std::string("x"), "the password file /home/ana/.config/zubrel32/password", ""},
            "the password from ~/.config/zubrel32/password was refused; the factory "
            "password is tried when no setting exists"},
        PasswordCase{
            "aGivenFile",
            {std::string("x"), "the password file /srv/line3/password (--password-file)", ""},
            "the password from /srv/line3/password (--password-file) was refused; the "
            "factory password is tried when no setting exists"},
        PasswordCase{"theVariable",
                     {std::string("x"), "the environment variable ZUBREL32_PASSWORD", ""},
                     "the password from the environment variable ZUBREL32_PASSWORD was refused; "
                     "the factory password is tried when no setting exists"},
        PasswordCase{"theFactoryPassword",
                     {std::string("x"), "the factory default", ""},
                     "the factory password was refused: the device's password was changed; put "
                     "it in ~/.config/zubrel32/password (or ZUBREL32_PASSWORD, or "
                     "--password-file)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zubrel::cli
