// The record on a real file system that is full or read-only: a small tmpfs in a mount namespace
// of a child process of its own, so nothing outside the test sees it. Needs root; skips without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/AppendFile.h"
#include "station/UnitRecord.h"
#include "support/TempDir.h"

namespace zubrel::station {
namespace {

// What `check` returns ("" when all is well), run in a child with a tmpfs mounted at `folder`
// with `options` (and read-only when asked); nothing when no mount namespace can be had.
std::optional<std::string> OnTmpfs(const std::string& folder, const std::string& options,
                                   bool readOnly,
                                   const std::function<std::string(const std::string&)>& check) {
    int result[2];
    if (::pipe(result) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(result[0]);
        std::string said = "\x01";  // no namespace
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) ==
                0) {
            said = check(folder);
        }
        [[maybe_unused]] const ssize_t written = ::write(result[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(result[1]);
    std::string said;
    char chunk[512];
    ssize_t got = 0;
    while ((got = ::read(result[0], chunk, sizeof chunk)) > 0) {
        said.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (said == "\x01") return std::nullopt;
    return said;
}

#define SKIP_WITHOUT_NAMESPACE(said) \
    if (!(said)) GTEST_SKIP() << "needs root for a mount namespace of its own"

// A line that does not fit is written not at all: a short write is cut back off.
TEST(FullDiskTest, AFullTmpfsHoldsOnlyWholeLines) {
    testing::TempDir folder;
    const std::optional<std::string> said =
        OnTmpfs(folder.File(""), "size=8k", false, [](const std::string& disk) -> std::string {
            const std::string path = disk + "/record.jsonl";
            std::string why;
            const auto file = platform::AppendFile::Open(path, why);
            if (!file) return "cannot open: " + why;
            const std::string line = std::string(999, 'x') + "\n";
            int written = 0;
            while (written < 100 && (why = file->Append(line)).empty()) ++written;
            if (why != "No space left on device") return "the reason given: " + why;
            const std::string text = [&] {
                std::ifstream in(path, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }();
            if (text.size() != line.size() * static_cast<std::size_t>(written)) {
                return "after " + std::to_string(written) + " whole lines the file holds " +
                       std::to_string(text.size()) + " bytes";
            }
            return {};
        });
    SKIP_WITHOUT_NAMESPACE(said);
    EXPECT_EQ(*said, "");
}

TEST(FullDiskTest, ARecordOnAReadOnlyFileSystemSaysSoAndNotThatAnotherRunHoldsIt) {
    testing::TempDir folder;
    const std::optional<std::string> said =
        OnTmpfs(folder.File(""), "size=64k", true, [](const std::string& disk) {
            std::string why;
            if (UnitRecord::Open(disk + "/record.jsonl", "a test", why))
                return std::string("opened");
            return why;
        });
    SKIP_WITHOUT_NAMESPACE(said);
    EXPECT_NE(said->find("Read-only file system (the record's folder is read-only)"),
              std::string::npos)
        << *said;
    EXPECT_EQ(said->find("another run"), std::string::npos) << *said;
}

}  // namespace
}  // namespace zubrel::station
