// The safe conversion of a mislabelled 6000x4000 JPEG (photo.png holding JPEG data) for a public share.
// Target: the conversion's peak resident growth stays within 1.2x the image's decoded size (72,000,000
// bytes): the file, the pixels and the encoded output, and nothing held twice.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "sharing/image_normalization.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr double kDecoded = double(kWidth) * kHeight * 3;
constexpr double kBound = 1.2;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A photo-like JPEG made by Pillow in its own process, so its memory is not ours.
bool make_photo(const fs::path& path) {
  const std::string script =
      "import sys, random\nfrom PIL import Image\nrandom.seed(7)\n"
      "img = Image.linear_gradient('L').resize((" +
      std::to_string(kWidth) + ", " + std::to_string(kHeight) +
      "))\nimg = Image.merge('RGB', (img, img.rotate(90), img.transpose(Image.FLIP_LEFT_RIGHT)))\n"
      "img.save(sys.argv[1], 'JPEG', quality=90)\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path.string() + "'";
  return std::system(command.c_str()) == 0;
}

void BM_NormalizeMislabelledJpeg(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tarvo-bench-share-image-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path photo = dir / "photo.png";
  if (!make_photo(photo)) {
    state.SkipWithError("could not make the photo (python3-pil)");
    fs::remove_all(dir);
    return;
  }
  long growth_kib = 0;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    const long before = peak_rss_kib();
    auto out =
        tarvo::sharing::normalize_share_image(photo, "photo.png", 104857600, tarvo::CancelToken());
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
    if (!out) {
      state.SkipWithError(out.error().full_text().c_str());
      break;
    }
    out_bytes = out->bytes.size();
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
  const double ratio = growth_kib * 1024.0 / kDecoded;
  state.counters["peak_growth_vs_decoded"] = ratio;
  std::printf(
      "share_image_normalize: peak resident growth %.1f MiB, %.3fx of the decoded %.1f MiB (bound %.1fx); "
      "output %zu bytes\n",
      growth_kib / 1024.0, ratio, kDecoded / 1048576.0, kBound, out_bytes);
  tarvo::bench::verdicts().at_most("peak resident growth/decoded size", ratio, kBound);
  if (ratio > kBound) state.SkipWithError("normalisation held more than 1.2x the decoded image");
}
// One iteration: the peak of a process only grows, so a second run would measure nothing new.
BENCHMARK(BM_NormalizeMislabelledJpeg)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
