// Extracting one 256 MiB entry must not grow the peak resident set by more than 16 MiB: entries are copied
// through one 64 KiB buffer, whatever their size. An extraction that fails, or a peak that cannot be
// reset, misses.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "platform/process.h"
#include "storage/skill_package.h"

namespace fs = std::filesystem;

namespace {

// Has a Python child process write a zip with a small SKILL.md and one large entry, then extracts
// it repeatedly and keeps the larger growth in peak memory. The archive is made once, outside the
// measured part, and its maker's memory belongs to the child. After the loop the size of the
// extracted file is checked, and that result decides whether the growth counts at all.
fs::path make_archive(const fs::path& dir) {
  const fs::path zip = dir / "big.zip";
  const std::string script = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("SKILL.md", "---\nname: big\ndescription: one large entry\n---\n")
    with z.open("data.bin", "w", force_zip64=True) as f:
        chunk = bytes(range(256)) * 4096
        for _ in range(256):
            f.write(chunk)
)PY";
  auto r = tarvo::platform::Command("python3").arg("-c").arg(script).arg(zip.string()).output();
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "cannot build the archive\n");
    std::exit(1);
  }
  return zip;
}

void BM_ExtractLargeEntry(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tarvo-bench-skill-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path zip = make_archive(dir);
  bool extracted = true;
  // Zero means measured with no growth; an empty value stands for an unmeasured peak and shows as
  // -1 in the counter.
  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    // Each iteration extracts into a fresh folder, and the last tree stays on disk for the size
    // check after the loop.
    fs::remove_all(dir / "staging");
    growth_mib = tarvo::bench::larger_growth(growth_mib, tarvo::bench::peak_growth_mib([&] {
                                               auto r = tarvo::storage::extract_skill_archive(
                                                   zip, std::nullopt, dir / "staging");
                                               if (!r) {
                                                 std::fprintf(stderr, "%s\n", r.error().full_text().c_str());
                                                 // Never set back to true, so one failed iteration
                                                 // fails the whole benchmark.
                                                 extracted = false;
                                               }
                                             }));
  }
  std::error_code ec;
  const auto size = fs::file_size(dir / "staging" / "skill" / "data.bin", ec);
  // The script writes 256 chunks of 256 x 4,096 bytes, 268,435,456 in all; a shorter file counts
  // as a failure even when the call reported success.
  extracted = extracted && !ec && size == 256ull * 256 * 4096;
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  std::printf("extracted %llu MiB\n", ec ? 0ull : static_cast<unsigned long long>(size >> 20));
  tarvo::bench::verdicts().require("the large entry extracted whole", extracted);
  // A failed extraction may have used little memory, so its growth is withheld instead of being
  // judged against the bound.
  tarvo::bench::verdicts().growth_at_most("large entry peak RSS growth MiB",
                                          extracted ? growth_mib : std::nullopt, 16);
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractLargeEntry)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
