// The login password setting: where it comes from and which values the protocol can carry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devicelink/LoginPassword.h"

namespace zubrel {
namespace {

class LoginPasswordTest : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv(kLoginPasswordVariable); }
};

TEST_F(LoginPasswordTest, IsTheFactoryPasswordWhenTheVariableIsUnset) {
    ::unsetenv(kLoginPasswordVariable);
    EXPECT_EQ(LoginPasswordFromEnvironment(), "queuewarbling");
}

TEST_F(LoginPasswordTest, IsTheVariableWhenSetEvenWhenEmpty) {
    ::setenv(kLoginPasswordVariable, "s3cret", 1);
    EXPECT_EQ(LoginPasswordFromEnvironment(), "s3cret");
    ::setenv(kLoginPasswordVariable, "", 1);
    EXPECT_EQ(LoginPasswordFromEnvironment(), "");
}

TEST(IsUsableLoginPasswordTest, AcceptsWhatFitsOneLineAndRefusesTheRest) {
    EXPECT_TRUE(IsUsableLoginPassword(""));
    EXPECT_TRUE(IsUsableLoginPassword("queuewarbling"));
    EXPECT_TRUE(IsUsableLoginPassword(std::string(125, 'x')));
    EXPECT_TRUE(IsUsableLoginPassword("with space\tand tab"));
    EXPECT_FALSE(IsUsableLoginPassword(std::string(126, 'x')));
    EXPECT_FALSE(IsUsableLoginPassword("pass\r"));
    EXPECT_FALSE(IsUsableLoginPassword("\npass"));
    EXPECT_FALSE(IsUsableLoginPassword(std::string("pa\0ss", 5)));
}

}  // namespace
}  // namespace zubrel
