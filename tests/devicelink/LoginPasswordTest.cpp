// The login password setting: where it comes from, which password files are refused, and which
// values the protocol can carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "devicelink/LoginPassword.h"
#include "support/TempDir.h"

namespace zubrel {
namespace {

class LoginPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(kLoginPasswordVariable);
        ::setenv("XDG_CONFIG_HOME", folder.File("config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(kLoginPasswordVariable);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    // Writes the user's password file with the given permission bits.
    std::string WritePasswordFile(const std::string& content, mode_t mode) {
        std::filesystem::create_directories(folder.File("config/zubrel32"));
        const std::string path = folder.Write(
            "config/zubrel32/password", std::vector<std::uint8_t>(content.begin(), content.end()));
        ::chmod(path.c_str(), mode);
        return path;
    }

    testing::TempDir folder;
};

TEST_F(LoginPasswordTest, IsTheFactoryPasswordWithNoVariableAndNoFile) {
    EXPECT_EQ(LoginPasswordSetting(), "queuewarbling");
}

TEST_F(LoginPasswordTest, IsTheVariableWhenSetEvenWhenEmptyAndAFileExists) {
    WritePasswordFile("from-file\n", 0600);
    ::setenv(kLoginPasswordVariable, "s3cret", 1);
    EXPECT_EQ(LoginPasswordSetting(), "s3cret");
    ::setenv(kLoginPasswordVariable, "", 1);
    EXPECT_EQ(LoginPasswordSetting(), "");
}

TEST_F(LoginPasswordTest, IsTheFirstLineOfThePrivateFileInTheConfigFolder) {
    WritePasswordFile("from-file\r\nsecond line\n", 0600);
    EXPECT_EQ(UserPasswordFilePath(), folder.File("config/zubrel32/password"));
    EXPECT_EQ(LoginPasswordSetting(), "from-file");
}

TEST_F(LoginPasswordTest, FallsBackToTheHomeConfigFolderWithoutXdgConfigHome) {
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(UserPasswordFilePath(), std::string(home) + "/.config/zubrel32/password");
}

TEST_F(LoginPasswordTest, RefusesAFileThatOthersMayReadOrThatIsNoFile) {
    for (const mode_t mode : {0640, 0604, 0660, 0606}) {
        WritePasswordFile("secret\n", mode);
        EXPECT_EQ(LoginPasswordSetting(), std::nullopt) << std::oct << mode;
    }
    const std::string path = WritePasswordFile("secret\n", 0400);
    EXPECT_EQ(ReadPasswordFile(path), "secret");
    EXPECT_EQ(ReadPasswordFile(folder.File("config")), std::nullopt);
    EXPECT_EQ(ReadPasswordFile(folder.File("missing")), std::nullopt);
}

TEST_F(LoginPasswordTest, AnEmptyFileIsAnEmptyPassword) {
    WritePasswordFile("", 0600);
    EXPECT_EQ(LoginPasswordSetting(), "");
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
