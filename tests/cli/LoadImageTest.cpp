// What `inspect` and `program` record of an image: the SHA-256 of the very bytes the load read,
// of the whole file as sha256sum shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/CommandSupport.h"
#include "image/Sha256.h"
#include "support/TempDir.h"

namespace zubrel::cli {
namespace {

TEST(LoadImageTest, TheDigestIsOfTheWholeFileAndItsStartIsWhatLoaded) {
    const testing::TempDir dir;
    // Longer than a device takes, padded: its start is loaded, all of it is hashed.
    std::vector<std::uint8_t> bytes = testing::MakeImage(image::kMostBytesSent, 3);
    bytes.resize(200000, 0xFF);
    image::ImageState image;
    const ImageFacts facts = image::LoadImageFile(dir.Write("long.BIN", bytes), image);
    EXPECT_EQ(facts.bytes, image::kImageBufferSize);
    EXPECT_TRUE(facts.programmable);
    EXPECT_EQ(facts.sha256, image::Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.begin() + image::kImageBufferSize, image.ImageBuffer()));

    const std::vector<std::uint8_t> empty;
    const ImageFacts none = image::LoadImageFile(dir.Write("empty.BIN", empty), image);
    EXPECT_EQ(none.sha256, image::Sha256Hex(empty.data(), 0));
    EXPECT_FALSE(none.programmable);
}

TEST(LoadImageTest, AFileThatCannotBeOpenedKeepsTheWindowsTextAndTellsTheSystemsReason) {
    const testing::TempDir dir;
    image::ImageState image;
    const ImageFacts missing = image::LoadImageFile(dir.File("missing.BIN"), image);
    EXPECT_EQ(missing.text, "File open error!!");
#ifdef _WIN32
    // The system's own words, which differ between Windows and Wine.
    EXPECT_EQ(image::TextWithReason(missing).rfind("File open error!! (", 0), 0u);
    EXPECT_GT(image::TextWithReason(missing).size(), std::string("File open error!! ()").size());
#else
    EXPECT_EQ(image::TextWithReason(missing), "File open error!! (No such file or directory)");
#endif
    const ImageFacts good =
        image::LoadImageFile(dir.Write("good.BIN", testing::MakeImage(4096, 1)), image);
    EXPECT_EQ(image::TextWithReason(good), good.text);
}

// What a device takes of a file is its first 131,088 bytes: the buffer, and the 16 bytes the
// last block reaches past it, which come from the file. What follows must be padding.
struct TailCase {
    const char* name;
    std::size_t firmware;            // bytes of MakeImage
    std::vector<std::uint8_t> tail;  // appended
    bool cutShort;
    std::int64_t unsent;
};

class LoadImageTailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(LoadImageTailTest, BytesNoBlockReachesMustBePadding) {
    const TailCase& c = GetParam();
    const testing::TempDir dir;
    std::vector<std::uint8_t> bytes = testing::MakeImage(c.firmware, 5);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    image::ImageState image;
    const ImageFacts facts = image::LoadImageFile(dir.Write("image.BIN", bytes), image);
    EXPECT_EQ(facts.fileBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(facts.cutShort, c.cutShort);
    EXPECT_EQ(facts.programmable, !c.cutShort);
    EXPECT_EQ(facts.unsent, c.unsent);
    if (c.cutShort) {
        EXPECT_NE(facts.text.find(std::to_string(bytes.size())), std::string::npos) << facts.text;
        EXPECT_NE(facts.text.find("131088"), std::string::npos) << facts.text;
    }
    // The last block carries the file's bytes up to 131,088, zeros after a shorter file.
    if (facts.payload == image::kImageBufferSize) {
        const std::uint8_t* last =
            image.BlockAt(image::kImageBufferSize - image::kBlockSize + image::kHeaderSize);
        for (std::int32_t i = 0; i < image::kBlockSize; ++i) {
            const std::size_t at = static_cast<std::size_t>(
                image::kImageBufferSize - image::kBlockSize + image::kHeaderSize + i);
            EXPECT_EQ(last[i], at < bytes.size() ? bytes[at] : 0) << "byte " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tails, LoadImageTailTest,
    ::testing::Values(
        TailCase{"shorter than the buffer", 4096, {}, false, 0},
        TailCase{"the buffer exactly", 131072, {}, false, 0},
        TailCase{"header and 128 KiB of firmware, whole", 131088, {}, false, 0},
        TailCase{"8 bytes past the buffer", 131080, {}, false, 0},
        TailCase{"zero padding", 131088, std::vector<std::uint8_t>(18928, 0x00), false, 18928},
        TailCase{"0xFF padding", 131088, std::vector<std::uint8_t>(100, 0xFF), false, 100},
        TailCase{"firmware past what is sent", 150016, {}, true, 18928},
        TailCase{"padding of another byte", 131088, std::vector<std::uint8_t>(64, 0x55), true, 64},
        TailCase{"padding that changes", 131088, {0xFF, 0xFF, 0x00}, true, 3},
        TailCase{"one byte past what is sent", 131089, {}, true, 1}),
    [](const ::testing::TestParamInfo<TailCase>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

TEST(LoadImageTest, AFileThatChangesBetweenReadsIsRecordedAsItWasLoaded) {
    // The kernel writes this file anew at every open: a second read would see other bytes.
    const std::string changing = "/proc/sys/kernel/random/uuid";
    image::ImageState image;
    const ImageFacts facts = image::LoadImageFile(changing, image);
    if (facts.bytes == 0) GTEST_SKIP() << changing << " cannot be read here";
    EXPECT_EQ(facts.sha256, image::Sha256Hex(image.ImageBuffer(), facts.bytes));
}

}  // namespace
}  // namespace zubrel::cli
