// The export's log excerpt over a 500 MB daily log (bracket-stamped lines, the older half outside the
// window, continuation lines between them): peak resident growth at most 64 MiB, since lines are streamed
// through 8 KiB buffers and never the whole file held. The time is printed beside a plain copy of the same
// file (std::filesystem::copy_file) measured in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "common/local_zone.h"
#include "exporting/export_log_excerpt.h"

namespace fs = std::filesystem;
namespace ex = tarvo::exporting;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::uint64_t kLogBytes = 500ull * 1000 * 1000;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string bracket(Clock::time_point at) {
  const std::time_t wall = Clock::to_time_t(at + tarvo::local_utc_offset(at));
  std::tm parts{};
  gmtime_r(&wall, &parts);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &parts));
}

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("tarvo-bench-export-excerpt-" + std::to_string(::getpid()));
  fs::path log = dir / "logs" / "vostrand.2026-01-01";

  Fixture() {
    fs::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    const auto now = Clock::now();
    const std::string old_stamp = bracket(now - std::chrono::hours(30));
    const std::string new_stamp = bracket(now - std::chrono::hours(1));
    const std::string body(180, 'x');
    std::uint64_t written = 0;
    for (std::uint64_t n = 0; written < kLogBytes; ++n) {
      const bool recent = written >= kLogBytes / 2;
      std::string line = (recent ? new_stamp : old_stamp) + "[INFO][app_lib::bench:1] line " +
                         std::to_string(n) + " " + body + "\n";
      if (n % 10 == 0) line += "    continuation of the line before\n";
      out << line;
      written += line.size();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double seconds_of_run(const auto& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExportExcerpt(benchmark::State& state) {
  Fixture f;
  const fs::path copy = f.dir / "copy.log";
  const fs::path dest = f.dir / "staging" / "raw" / "vostrand.log";
  double copy_s = 1e9, excerpt_s = 1e9;
  long growth_kib = 0;
  bool included = true;
  std::uint64_t excerpt_bytes = 0;
  for (auto _ : state) {
    copy_s = std::min(
        copy_s, seconds_of_run([&] { fs::copy_file(f.log, copy, fs::copy_options::overwrite_existing); }));
    fs::remove(copy);
    const long before = peak_rss_kib();
    excerpt_s = std::min(excerpt_s, seconds_of_run([&] {
                           auto entry = ex::export_log_excerpt({f.log}, dest, "raw/vostrand.log",
                                                               ex::kLogExcerptWindow, "");
                           included = included && entry.included;
                           excerpt_bytes = entry.size_bytes.value_or(0);
                         }));
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
    fs::remove(dest);
  }
  state.counters["peak_rss_growth_MiB"] = growth_kib / 1024.0;
  std::printf("500 MB log: copy_file %.2fs, excerpt %.2fs (%.0f MB kept)\n", copy_s, excerpt_s,
              excerpt_bytes / 1e6);
  tarvo::bench::verdicts().require("export excerpt written", included && excerpt_bytes > 0);
  tarvo::bench::verdicts().at_most("export excerpt peak RSS growth MiB", std::max(growth_kib / 1024.0, 0.001),
                                   64);
}
BENCHMARK(BM_ExportExcerpt)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
