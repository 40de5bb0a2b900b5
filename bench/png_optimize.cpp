// The lossless PNG optimiser on a 2048x2048 photo-like RGBA image at preset 2 with its 1000 ms limit.
// Target: the optimiser stage (after the first libpng encoding) ends within 1.2x its limit, and its output
// is never larger than the first encoding. Prints both ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_support.h"
#include "runtime/chat/image_compression.h"
#include "runtime/chat/png_optimizer.h"

namespace {

using tarvo::runtime::chat::DecodedImage;
using tarvo::runtime::chat::PixelLayout;

constexpr std::uint32_t kSide = 2048;
constexpr std::chrono::milliseconds kLimit{1000};
constexpr double kBound = 1.2;

// Smooth light and colour fields with sensor-like noise: what a photograph's pixels look like to a
// compressor (far more than 256 colours, no long runs).
DecodedImage photo_like() {
  DecodedImage img{kSide, kSide, PixelLayout::Rgba, {}};
  img.pixels.resize(std::size_t(kSide) * kSide * 4);
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double u = x / double(kSide), v = y / double(kSide);
      const double light = 0.5 + 0.35 * std::sin(u * 6.1 + std::cos(v * 4.3)) * std::cos(v * 5.7);
      const double base[3] = {light * 230 + 20 * u, light * 200 + 30 * v, light * 180 + 40 * (1 - u)};
      std::uint8_t* p = &img.pixels[(std::size_t(y) * kSide + x) * 4];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
      p[3] = 255;
    }
  }
  return img;
}

void BM_OptimisePhotoLikePng(benchmark::State& state) {
  const DecodedImage image = photo_like();
  auto first = tarvo::runtime::chat::encode_rgba_png(image);
  if (!first) {
    state.SkipWithError(first.error().full_text().c_str());
    return;
  }
  tarvo::runtime::chat::PngOptimizerOptions options;
  options.preset = 2;
  options.timeout = kLimit;
  double worst = 0;
  double size_ratio = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = tarvo::runtime::chat::optimize_png_bytes(*first, options);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
      state.SkipWithError(out.error().full_text().c_str());
      return;
    }
    worst = std::max(worst, took / double(kLimit.count()));
    size_ratio = double(out->size()) / double(first->size());
    benchmark::DoNotOptimize(out);
  }
  state.counters["time_vs_limit"] = worst;
  state.counters["size_vs_first"] = size_ratio;
  std::printf(
      "png_optimize: worst stage time %.3fx of the %lld ms limit (bound %.1fx); output %.4fx of the first "
      "encoding (%zu bytes)\n",
      worst, static_cast<long long>(kLimit.count()), kBound, size_ratio, first->size());
  tarvo::bench::verdicts().at_most("worst stage time/limit", worst, kBound);
  tarvo::bench::verdicts().at_most("output/first encoding size", size_ratio, 1.0);
  if (worst > kBound) state.SkipWithError("optimiser stage exceeded 1.2x its time limit");
  if (size_ratio > 1.0) state.SkipWithError("optimiser output larger than the first encoding");
}
BENCHMARK(BM_OptimisePhotoLikePng)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
