// Preparing a 4000x3000 photo-like JPEG for a chat message (whole read, decode, Lanczos scaling to
// 1600x1200, JPEG encoding at quality 80, the copy written). Target: at most 3x the anchor measured in the
// same run, decoding the same picture and encoding it at full size without scaling.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_support.h"
#include "runtime/chat/chat_image_prepare.h"
#include "runtime/chat/image_compression.h"
#include "runtime/chat/image_decode.h"

namespace {

namespace fs = std::filesystem;
using tarvo::runtime::chat::DecodedImage;
using tarvo::runtime::chat::PixelLayout;

constexpr std::uint32_t kWidth = 4000;
constexpr std::uint32_t kHeight = 3000;
constexpr double kBound = 3.0;

// Smooth waves of light with slight noise stand in for a photograph. The fixed seed makes the
// noise repeat, so successive runs of one build work on the same pixels.
DecodedImage photo_like() {
  DecodedImage img{kWidth, kHeight, PixelLayout::Rgb, {}};
  img.pixels.resize(std::size_t(kWidth) * kHeight * 3);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double u = x / double(kWidth), v = y / double(kHeight);
      const double light = 0.5 + 0.35 * std::sin(u * 6.1 + std::cos(v * 4.3)) * std::cos(v * 5.7);
      const double base[3] = {light * 230 + 20 * u, light * 200 + 30 * v, light * 180 + 40 * (1 - u)};
      // Rows are packed without padding, three bytes to a pixel: x = 1, y = 2 starts at byte (2 *
      // 4000 + 1) * 3 = 24003.
      std::uint8_t* p = &img.pixels[(std::size_t(y) * kWidth + x) * 3];
      // `light` stays within 0.15 to 0.85, so the base colours lie between about 27 and 216. The
      // clamp still matters: noise has no hard limit, and converting a double outside 0 to 255 to
      // a byte is undefined.
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
    }
  }
  return img;
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PrepareLargeJpeg(benchmark::State& state) {
  auto encoded = tarvo::runtime::chat::encode_jpeg_image(photo_like(), 92);
  if (!encoded) {
    state.SkipWithError(encoded.error().full_text().c_str());
    return;
  }
  const std::string bytes(encoded->begin(), encoded->end());
  // The process id keeps two runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("tarvo-bench-chat-image-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path source = dir / "photo.jpg";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loop reads it.
  std::ofstream(source, std::ios::binary) << bytes;

  // Each side keeps its own shortest time, so the two may come from different iterations. Both
  // start far above any real time, so the first iteration replaces them.
  double best_prepare = 1e300, best_anchor = 1e300;
  bool compressed = true;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto decoded = tarvo::runtime::chat::decode_image(bytes);
    auto full = decoded ? tarvo::runtime::chat::encode_jpeg_image(*decoded, 80) : decltype(encoded)();
    best_anchor = std::min(best_anchor, millis_since(start));
    benchmark::DoNotOptimize(full);

    // The clock restarts here, so this side's time includes reading the file, while the anchor
    // decodes bytes already in memory.
    start = std::chrono::steady_clock::now();
    const auto prepared = tarvo::runtime::chat::prepare_chat_image(source.string(), dir / "out", true);
    best_prepare = std::min(best_prepare, millis_since(start));
    compressed = compressed && prepared.compressed;
    std::error_code ignored;
    // Removed after the time is taken, so the deletion is not counted and the next iteration
    // starts without an earlier copy.
    fs::remove_all(dir / "out", ignored);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  const double ratio = best_prepare / best_anchor;
  state.counters["prepare_vs_anchor"] = ratio;
  std::printf("chat_image: prepare %.1f ms, decode+encode at full size %.1f ms: %.2fx (bound %.1fx)\n",
              best_prepare, best_anchor, ratio, kBound);
  tarvo::bench::verdicts().at_most("prepare/full-size decode+encode", ratio, kBound);
  if (!compressed) state.SkipWithError("the picture was not compressed");
  if (ratio > kBound) state.SkipWithError("preparing exceeded 3x the anchor");
}
// The time shown for this row spans both sides and the clean-up; the comparison is in the
// `prepare_vs_anchor` counter.
BENCHMARK(BM_PrepareLargeJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
