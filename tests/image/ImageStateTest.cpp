// The image format: payload length rule, signature test, and what a load leaves in the buffer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "image/ImageState.h"
#include "support/TempDir.h"

using zubrel::image::ImageState;
using zubrel::image::kBlockSize;
using zubrel::image::kHeaderSize;
using zubrel::image::LoadOutcome;
using zubrel::testing::MakeImage;
using zubrel::testing::TempDir;

namespace {

// Writes image files of chosen sizes and contents into a temporary folder, loads them into an
// ImageState and compares payload length, blocks, signature verdict and buffer with values set
// down in the tests. Two tables drive the size and signature cases, with a fresh state for each
// row. Some of the later tests load several files into one state, to show what a new load replaces
// and what a failed load must leave alone.
struct CountCase {
    std::int32_t fileSize;
    std::int32_t payloadLength;
    std::int32_t blocks;
    std::int32_t lastBlockOffset;  // -1: no block
};

class PayloadTable : public ::testing::TestWithParam<CountCase> {};

TEST_P(PayloadTable, LoadSetsLengthAndBlocksCarryTheFileThenZeros) {
    const CountCase c = GetParam();
    TempDir dir;
    const auto file = MakeImage(static_cast<std::size_t>(c.fileSize));
    ImageState state;
    const auto result = state.LoadFromFile(dir.Write("image.BIN", file));

    // A load stops at 131072 bytes, so the 200000-byte row must give the same figures as the
    // 131072-byte one.
    const std::int32_t count = std::min<std::int32_t>(c.fileSize, 131072);
    ASSERT_EQ(result.outcome, LoadOutcome::Loaded);
    EXPECT_EQ(result.bytesRead, count);
    EXPECT_EQ(state.PayloadLength(), c.payloadLength);
    EXPECT_EQ(state.PayloadLength() / kBlockSize, c.blocks);
    EXPECT_EQ(result.signatureValid, count >= 6);
    // The rows of 0 and 16 bytes end here: their last block offset is -1 and must not reach
    // BlockAt.
    if (c.blocks == 0) return;

    EXPECT_EQ(kHeaderSize + (c.blocks - 1) * kBlockSize, c.lastBlockOffset);
    const std::uint8_t* last = state.BlockAt(c.lastBlockOffset);
    for (std::int32_t i = 0; i < kBlockSize; ++i) {
        const std::int32_t offset = c.lastBlockOffset + i;
        // The offset is tested before the file is indexed, since the last block can run past the
        // file's end. With 17 bytes, offset 16 is the one payload byte and 17 to 271 must be zero.
        // With 131072 bytes the last block spans 130832 to 131087, so 16 zero bytes must be
        // readable beyond the cut.
        const std::uint8_t expected = offset < count ? file[offset] : 0;
        ASSERT_EQ(last[i], expected) << "image offset " << offset;
    }
}

// The sizes sit around the rounding steps: 16 bytes are header only, 17 open the first block,
// 130832 fill exactly 511 blocks (130816 = 511 * 256) and one byte more opens block 512.
INSTANTIATE_TEST_SUITE_P(Counts, PayloadTable,
                         ::testing::Values(CountCase{0, 0, 0, -1}, CountCase{16, 0, 0, -1},
                                           CountCase{17, 256, 1, 16}, CountCase{273, 512, 2, 272},
                                           CountCase{4112, 4096, 16, 3856},
                                           CountCase{130832, 130816, 511, 130576},
                                           CountCase{130833, 131072, 512, 130832},
                                           CountCase{131072, 131072, 512, 130832},
                                           CountCase{200000, 131072, 512, 130832}));

TEST(PayloadLengthRule, MatchesTheMaskedRoundingForEveryCount) {
    for (std::int32_t count = 0; count <= 131072; ++count) {
        // Rounds the bytes after the header up to whole blocks: 272 gives (256 + 255) / 256 = 1
        // block, 273 gives (257 + 255) / 256 = 2 blocks, or 512 bytes.
        const std::int32_t expected = count <= 16 ? 0 : ((count - 16 + 255) / 256) * 256;
        ASSERT_EQ(zubrel::image::PayloadLengthForCount(count), expected) << count;
    }
}

struct SignatureCase {
    // Becomes the suffix of the generated test's name, so it must be unique and hold only letters
    // and digits.
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool valid;
};

class SignatureTable : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, OnlyTheExactUpperCaseLettersPass) {
    TempDir dir;
    ImageState state;
    EXPECT_EQ(state.LoadFromFile(dir.Write("s.BIN", GetParam().bytes)).signatureValid,
              GetParam().valid);
    // The state must keep the same verdict that the load returned.
    EXPECT_EQ(state.SignatureValid(), GetParam().valid);
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

INSTANTIATE_TEST_SUITE_P(
    Signatures, SignatureTable,
    ::testing::Values(SignatureCase{"exact", Bytes("MURDAX0123456789payload"), true},
                      SignatureCase{"exactSixBytes", Bytes("MURDAX"), true},
                      SignatureCase{"firstLetterOnly", Bytes("Mxxxxx0123456789payload"), false},
                      SignatureCase{"lowerCase", Bytes("murdax0123456789payload"), false},
                      SignatureCase{"fiveBytes", Bytes("MURDA"), false},
                      SignatureCase{"empty", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageLoad, ShorterImageAfterLongerOneHasAZeroTailAndCannotBorrowItsSignature) {
    TempDir dir;
    ImageState state;
    ASSERT_TRUE(state.LoadFromFile(dir.Write("long.BIN", MakeImage(4112, 3))).signatureValid);

    const auto shortImage = MakeImage(17, 9);
    ASSERT_TRUE(state.LoadFromFile(dir.Write("short.BIN", shortImage)).signatureValid);
    EXPECT_EQ(state.PayloadLength(), 256);
    EXPECT_EQ(state.BlockAt(16)[0], shortImage[16]);
    EXPECT_TRUE(std::all_of(state.BlockAt(16) + 1, state.BlockAt(16) + 256,
                            [](std::uint8_t b) { return b == 0; }));
    // Checks the whole buffer and not just the one block sent, since the 4112-byte image had
    // filled it far beyond offset 17.
    EXPECT_TRUE(std::all_of(state.ImageBuffer() + 17, state.ImageBuffer() + 131072,
                            [](std::uint8_t b) { return b == 0; }));

    // An empty or five-byte file after a signed one must not pass on the earlier letters.
    for (const std::size_t size : {0u, 5u}) {
        const auto result = state.LoadFromFile(dir.Write("tiny.BIN", MakeImage(size)));
        // A file too short to be signed still counts as loaded; only the signature verdict turns
        // it down.
        EXPECT_EQ(result.outcome, LoadOutcome::Loaded);
        EXPECT_FALSE(result.signatureValid) << size;
        EXPECT_FALSE(state.HoldsProgrammableImage());
    }
}

TEST(ImageLoad, UnreadableFileLeavesThePreviousLoadInForce) {
    TempDir dir;
    ImageState state;
    const auto image = MakeImage(4112);
    ASSERT_EQ(state.LoadFromFile(dir.Write("good.BIN", image)).outcome, LoadOutcome::Loaded);

    std::filesystem::create_directory(dir.File("folder.BIN"));
    ASSERT_EQ(::mkfifo(dir.File("pipe.BIN").c_str(), 0600), 0);
    // Each says why in the system's words, for the command line to show after the window's text.
    const std::pair<std::string, std::string> cases[] = {
        {dir.File("missing.BIN"), "No such file or directory"},
        {dir.File("folder.BIN"), "Is a directory"},
        {dir.File("pipe.BIN"), "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        const auto result = state.LoadFromFile(path);
        EXPECT_EQ(result.outcome, LoadOutcome::OpenFailed) << path;
        EXPECT_EQ(result.openProblem, why) << path;
        EXPECT_EQ(state.PayloadLength(), 4096) << path;
        EXPECT_TRUE(state.HoldsProgrammableImage()) << path;
        EXPECT_TRUE(std::equal(image.begin(), image.end(), state.ImageBuffer())) << path;
    }
}

TEST(ImageLoad, UnreadableByPermissionFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its mode";
    TempDir dir;
    const auto path = dir.Write("locked.BIN", MakeImage(100));
    ::chmod(path.c_str(), 0);
    ImageState state;
    EXPECT_EQ(state.LoadFromFile(path).outcome, LoadOutcome::OpenFailed);
    EXPECT_EQ(state.PayloadLength(), 0);
}

TEST(ImageLoad, SparseGigabyteFileIsCutAtTheBufferSize) {
    TempDir dir;
    const auto path = dir.Write("huge.BIN", MakeImage(64));
    // Growing the file leaves a hole that reads as zeros and takes almost no disk space, while the
    // signature in the first 64 bytes stays.
    std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
    ImageState state;
    const auto result = state.LoadFromFile(path);
    EXPECT_EQ(result.bytesRead, 131072);
    EXPECT_TRUE(result.signatureValid);
    // 131056 bytes follow the header, which round up to 512 blocks, or 131072 bytes.
    EXPECT_EQ(state.PayloadLength(), 131072);
}

TEST(ImageLoad, BeforeAnyLoadNothingIsProgrammable) {
    ImageState state;
    EXPECT_EQ(state.PayloadLength(), 0);
    EXPECT_FALSE(state.HoldsProgrammableImage());
    // A header-only signed image passes the signature test but carries no payload.
    state.Replace(MakeImage(16).data(), 16);
    EXPECT_TRUE(state.SignatureValid());
    EXPECT_FALSE(state.HoldsProgrammableImage());
}

}  // namespace
