// How long Load BIN's file work takes for the largest image: open, read 131072 bytes, zero the
// tail, set the payload length and test the signature.
#include <benchmark/benchmark.h>

#include "image/ImageState.h"
#include "support/TempDir.h"

namespace {

void LoadLargestImage(benchmark::State& state) {
    zubrel::testing::TempDir folder;
    const std::string path =
        folder.Write("largest.BIN", zubrel::testing::MakeImage(zubrel::image::kImageBufferSize));
    zubrel::image::ImageState image;
    for (auto _ : state) {
        const auto result = image.LoadFromFile(path);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * zubrel::image::kImageBufferSize);
}
BENCHMARK(LoadLargestImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
