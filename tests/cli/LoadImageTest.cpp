// What `inspect` and `program` record of an image: the SHA-256 of the very bytes the load read,
// of the whole file as sha256sum shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/CommandSupport.h"
#include "image/Sha256.h"
#include "support/TempDir.h"

namespace zubrel::cli {
namespace {

TEST(LoadImageTest, TheDigestIsOfTheWholeFileAndItsStartIsWhatLoaded) {
    const testing::TempDir dir;
    // Longer than the image buffer: its start is loaded, all of it is hashed.
    const std::vector<std::uint8_t> bytes = testing::MakeImage(200000, 3);
    image::ImageState image;
    const ImageFacts facts = LoadImage(dir.Write("long.BIN", bytes), image);
    EXPECT_EQ(facts.bytes, image::kImageBufferSize);
    EXPECT_TRUE(facts.programmable);
    EXPECT_EQ(facts.sha256, image::Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_TRUE(
        std::equal(bytes.begin(), bytes.begin() + image::kImageBufferSize, image.ImageBuffer()));

    const std::vector<std::uint8_t> empty;
    const ImageFacts none = LoadImage(dir.Write("empty.BIN", empty), image);
    EXPECT_EQ(none.sha256, image::Sha256Hex(empty.data(), 0));
    EXPECT_FALSE(none.programmable);
}

TEST(LoadImageTest, AFileThatChangesBetweenReadsIsRecordedAsItWasLoaded) {
    // The kernel writes this file anew at every open: a second read would see other bytes.
    const std::string changing = "/proc/sys/kernel/random/uuid";
    image::ImageState image;
    const ImageFacts facts = LoadImage(changing, image);
    if (facts.bytes == 0) GTEST_SKIP() << changing << " cannot be read here";
    EXPECT_EQ(facts.sha256, image::Sha256Hex(image.ImageBuffer(), facts.bytes));
}

}  // namespace
}  // namespace zubrel::cli
