// The login password setting: where it comes from, which password files are refused, and which
// values the protocol can carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "devicelink/LoginPassword.h"
#include "support/TempDir.h"

namespace zubrel {
namespace {

// Checks where the login password is taken from and when it is refused, using real files and
// environment variables. The setting comes from the variable if it is set, else from the first
// line of the user's password file, else from the factory default. A source that is present but
// unusable yields no password and a problem text instead of passing on to the next source. The
// fixture clears the variable and points XDG_CONFIG_HOME at a temporary folder before each test,
// so the settings of whoever runs the tests play no part.
class LoginPasswordTest : public ::testing::Test {
protected:
    // Sets the path alone: the config folder does not exist until a test creates it, so each test
    // starts without a password file.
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
        // The mode is applied by chmod after the write, so the umask cannot change the bits a test
        // asks for.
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

TEST_F(LoginPasswordTest, IsTheVariableWhenSetAndAFileExistsButRefusesItSetToNothing) {
    WritePasswordFile("from-file\n", 0600);
    ::setenv(kLoginPasswordVariable, "s3cret", 1);
    EXPECT_EQ(LoginPasswordSetting(), "s3cret");
    // Set to nothing it is a slip, not a wish for the file or an empty password.
    ::setenv(kLoginPasswordVariable, "", 1);
    const LoginPasswordReading reading = ReadLoginPasswordSetting();
    EXPECT_EQ(reading.password, std::nullopt);
    EXPECT_EQ(
        PasswordSettingProblem(reading).rfind(
            "the environment variable ZUBREL32_PASSWORD cannot be used: it is set to nothing", 0),
        0u)
        << PasswordSettingProblem(reading);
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
    const LoginPasswordReading readable = ReadLoginPasswordSetting();
    EXPECT_NE(PasswordSettingProblem(readable).find(folder.File("config/zubrel32/password") +
                                                    " cannot be used: its permission bits (0606)"),
              std::string::npos)
        << PasswordSettingProblem(readable);
    const std::string path = WritePasswordFile("secret\n", 0400);
    EXPECT_EQ(ReadPasswordFile(path).password, "secret");
    EXPECT_EQ(ReadPasswordFile(folder.File("missing")).password, std::nullopt);
}

// What cannot be read says which of the reasons it is, so that the user knows what to mend.
TEST_F(LoginPasswordTest, APasswordFileThatCannotBeReadSaysWhy) {
    ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(folder.File("folder"));
    struct Case {
        std::string path;
        const char* problem;
    };
    std::vector<Case> cases = {
        {folder.File("folder"), "it is a directory, not a file"},
        {folder.File("fifo"), "it is not a regular file"},
    };
    if (::geteuid() != 0) {  // root reads every file whatever its mode
        cases.push_back(
            {WritePasswordFile("secret\n", 0200), "it cannot be read (Permission denied)"});
    }
    for (const Case& c : cases) {
        const LoginPasswordReading reading = ReadPasswordFile(c.path);
        EXPECT_EQ(reading.password, std::nullopt) << c.path;
        EXPECT_EQ(reading.problem, c.problem) << c.path;
    }
}

// What editors put around the line: a byte-order mark is the file's encoding, never part of the
// password (UTF-16 is read as the text it holds); a line that ends in a blank is refused with
// the reason, since the blank is more likely a slip than part of the password.
TEST_F(LoginPasswordTest, ReadsTheLineAsTheEditorMeantItAndRefusesATrailingBlank) {
    struct Case {
        const char* what;
        std::string content;
        std::optional<std::string> password;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBFS3cret-Pa55\r\n", "S3cret-Pa55", ""},
        {"UTF-8 with a mark, beyond ASCII", "\xEF\xBB\xBFp\xC3\xA4ss\n", "p\xC3\xA4ss", ""},
        {"UTF-16 little-endian",
         std::string("\xFF\xFES\0"
                     "3\0c\0\xE4\0\r\0\n\0x\0",
                     16),
         "S3c\xC3\xA4", ""},
        {"UTF-16 big-endian, beyond the BMP", std::string("\xFE\xFF\0a\xD8\x3D\xDE\x00", 8),
         "a\xF0\x9F\x98\x80", ""},
        {"a mark in the middle is the password's", "pa\xEF\xBB\xBFss", "pa\xEF\xBB\xBFss", ""},
        {"a space at the line's end (cmd's echo)", "S3cret-Pa55 \r\n", std::nullopt,
         "its first line ends in a space or a tab"},
        {"a tab at the line's end", "\xEF\xBB\xBFsecret\t\n", std::nullopt,
         "its first line ends in a space or a tab"},
        {"blanks inside are the password's", "two words\n", "two words", ""},
        {"a lone surrogate", std::string("\xFF\xFE\x00\xDC", 4), std::nullopt, "UTF-16"},
        {"a line too long", std::string(126, 'x') + "\n", std::nullopt,
         "its first line is longer than 125 bytes"},
        // An empty line would go out as an empty password and earn "Login error!!".
        {"an empty file", "", std::nullopt, "its first line is empty"},
        {"an empty first line", "\r\nsecret\n", std::nullopt, "its first line is empty"},
        {"a byte-order mark alone", "\xEF\xBB\xBF\n", std::nullopt, "its first line is empty"},
        {"UTF-16 with nothing before the line's end", std::string("\xFF\xFE\n\0", 4), std::nullopt,
         "its first line is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = WritePasswordFile(c.content, 0600);
        const LoginPasswordReading reading = ReadLoginPasswordSetting();
        EXPECT_EQ(reading.password, c.password);
        EXPECT_NE(reading.problem.find(c.problem), std::string::npos) << reading.problem;
        if (!c.password) {
            EXPECT_EQ(PasswordSettingProblem(reading).rfind("the password file " + path, 0), 0u)
                << PasswordSettingProblem(reading);
        }
    }
}

// Notepad saves "password.txt" unless told otherwise: a file beside the expected one under a
// near name is named, never passed over for the factory password.
TEST_F(LoginPasswordTest, AFileUnderANearNameIsNamedInsteadOfFallingBackToTheFactoryPassword) {
    std::filesystem::create_directories(folder.File("config/zubrel32"));
    const std::string near = folder.Write("config/zubrel32/password.txt", {'s', '\n'});
    const LoginPasswordReading reading = ReadLoginPasswordSetting();
    EXPECT_EQ(reading.password, std::nullopt);
    EXPECT_NE(PasswordSettingProblem(reading).find(
                  UserPasswordFilePath() + " cannot be used: it does not exist, but " + near),
              std::string::npos)
        << PasswordSettingProblem(reading);
    EXPECT_NE(ReadPasswordFile(folder.File("config/zubrel32/password")).problem.find(near),
              std::string::npos);

    WritePasswordFile("right\n", 0600);
    EXPECT_EQ(LoginPasswordSetting(), "right") << "the expected file wins";
    // Both files have to go: with password.txt still there, the setting would be refused again and
    // never reach the factory password.
    std::filesystem::remove(UserPasswordFilePath());
    std::filesystem::remove(near);
    folder.Write("config/zubrel32/other.txt", {'s', '\n'});
    EXPECT_EQ(LoginPasswordSetting(), "queuewarbling") << "other names are not near";
}

// An editor or a file manager may capitalise the name as well.
TEST_F(LoginPasswordTest, ANearNameIsNamedWhateverItsCase) {
    std::filesystem::create_directories(folder.File("config/zubrel32"));
    for (const char* name : {"Password.txt", "PASSWORD", "passWord.TXT"}) {
        const std::string near = folder.Write(std::string("config/zubrel32/") + name, {'s', '\n'});
        const LoginPasswordReading reading = ReadLoginPasswordSetting();
        EXPECT_EQ(reading.password, std::nullopt) << name;
        EXPECT_NE(reading.problem.find(near), std::string::npos) << name << ": " << reading.problem;
        std::filesystem::remove(near);
    }
}

TEST_F(LoginPasswordTest, AVariableTheLinesCannotCarryIsRefusedWithTheReason) {
    ::setenv(kLoginPasswordVariable, std::string(126, 'x').c_str(), 1);
    // The value is one byte over the limit of 125. No password file exists here, yet the factory
    // password is not used in its place.
    const LoginPasswordReading reading = ReadLoginPasswordSetting();
    EXPECT_EQ(reading.password, std::nullopt);
    EXPECT_EQ(PasswordSettingProblem(reading),
              "the environment variable ZUBREL32_PASSWORD cannot be used: it is longer than 125 "
              "bytes");
    ::setenv(kLoginPasswordVariable, "trailing ", 1);
    EXPECT_EQ(LoginPasswordSetting(), "trailing ") << "a variable is taken as it is set";
}

TEST(IsUsableLoginPasswordTest, AcceptsWhatFitsOneLineAndRefusesTheRest) {
    EXPECT_TRUE(IsUsableLoginPassword(""));
    EXPECT_TRUE(IsUsableLoginPassword("queuewarbling"));
    EXPECT_TRUE(IsUsableLoginPassword(std::string(125, 'x')));
    EXPECT_TRUE(IsUsableLoginPassword("with space\tand tab"));
    EXPECT_FALSE(IsUsableLoginPassword(std::string(126, 'x')));
    // CR and LF end a line of the login, so a password holding either would break its line in two.
    EXPECT_FALSE(IsUsableLoginPassword("pass\r"));
    EXPECT_FALSE(IsUsableLoginPassword("\npass"));
    // The length of 5 keeps the zero byte and what follows it; built from the literal alone, the
    // string would be just pa, which is usable.
    EXPECT_FALSE(IsUsableLoginPassword(std::string("pa\0ss", 5)));
}

}  // namespace
}  // namespace zubrel
