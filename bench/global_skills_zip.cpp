// Extracting a skill package of 45 MB in 2,000 entries must take at most 1.5 times what `unzip -q` takes
// for the same file into a fresh folder: entries are streamed from the archive to disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "plugin/skill/global_zip.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("tarvo-bench-global-zip-" + std::to_string(::getpid()));
  return dir;
}

// 2,000 deflated entries of about 22.5 KB each (half random, half text), 45 MB uncompressed.
const fs::path& archive() {
  static const fs::path zip = [] {
    fs::create_directories(work_dir());
    const fs::path out = work_dir() / "package.zip";
    const std::string script = R"PY(
import os, sys, zipfile
random = os.urandom(11250)
text = (b"skill line of text " * 700)[:11250]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("pkg/SKILL.md", "---\nname: pkg\ndescription: a large package\n---\n")
    for i in range(1999):
        z.writestr("pkg/dir%02d/file%04d.bin" % (i % 40, i), random[i % 97:] + text + random[:i % 97])
)PY";
    const fs::path script_file = work_dir() / "make_package.py";
    std::FILE* f = std::fopen(script_file.c_str(), "w");
    if (f) {
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    const std::string command = "python3 '" + script_file.string() + "' '" + out.string() + "'";
    if (!f || std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "cannot build the archive\n");
      std::exit(1);
    }
    return out;
  }();
  return zip;
}

double best_of(int runs, const std::function<void()>& once) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Regular files below `dir`; 0 when it cannot be walked.
std::size_t file_count(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return ec ? 0 : n;
}

void BM_ExtractGlobalSkillsZip(benchmark::State& state) {
  const fs::path out = work_dir() / "ours";
  for (auto _ : state) {
    auto st = tarvo::plugin::skill::extract_global_skills_zip(archive(), out);
    if (!st) state.SkipWithError(st.error().full_text().c_str());
  }
}
BENCHMARK(BM_ExtractGlobalSkillsZip)->Unit(benchmark::kMillisecond);

void BM_UnzipQuiet(benchmark::State& state) {
  const fs::path out = work_dir() / "unzip";
  for (auto _ : state) {
    fs::remove_all(out);
    const std::string command = "unzip -q -o '" + archive().string() + "' -d '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_UnzipQuiet)->Unit(benchmark::kMillisecond);

// The ratio on the same file, best of five each (both clear their folder first).
void BM_RatioToUnzip(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path ours_dir = work_dir() / "ratio-ours";
    const fs::path unzip_dir = work_dir() / "ratio-unzip";
    // A timed extraction that failed, or left out a file, is no figure: fast failure must not pass.
    bool extracted = true, unzipped = true;
    const double ours = best_of(5, [&] {
      auto st = tarvo::plugin::skill::extract_global_skills_zip(archive(), ours_dir);
      if (!st) std::fprintf(stderr, "extract failed: %s\n", st.error().full_text().c_str());
      extracted = extracted && st.has_value();
    });
    const double unzip = best_of(5, [&] {
      fs::remove_all(unzip_dir);
      const std::string command = "unzip -q -o '" + archive().string() + "' -d '" + unzip_dir.string() + "'";
      unzipped = unzipped && std::system(command.c_str()) == 0;
    });
    extracted = extracted && file_count(ours_dir) == 2000;
    unzipped = unzipped && file_count(unzip_dir) == 2000;
    std::printf("extract %.1f ms, unzip -q %.1f ms\n", ours * 1e3, unzip * 1e3);
    tarvo::bench::verdicts().require("extract made all 2,000 files", extracted);
    tarvo::bench::verdicts().require("unzip made all 2,000 files", unzipped);
    const double ratio = extracted && unzipped ? ours / unzip : 0;
    state.counters["ratio"] = ratio;
    tarvo::bench::verdicts().at_most("extract/unzip", ratio, 1.5);
  }
}
BENCHMARK(BM_RatioToUnzip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int status = tarvo::bench::run_benchmarks(argc, argv);
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return status;
}
