// One telemetry append to an empty metrics.jsonl against one to a file just below the rotation size.
// Target: the nearly full file costs within 2x of the empty one (no reading or scanning of the file).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "logging/telemetry.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::logging::telemetry;

fs::path make_base() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-telemetry-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  fs::create_directories(fs::path(tmpl) / "logs");
  return tmpl;
}

void prepare(const fs::path& base, std::uintmax_t size) {
  const fs::path file = base / "logs" / "metrics.jsonl";
  { std::ofstream(file, std::ios::trunc); }
  fs::resize_file(file, size);
}

void append_at(benchmark::State& state, std::uintmax_t size) {
  const fs::path base = make_base();
  for (auto _ : state) {
    state.PauseTiming();
    prepare(base, size);
    auto entry = diagnostic_entry_with_run_id(diagnostic_entry_new("turn.completed"), "run-1");
    state.ResumeTiming();
    record_diagnostic(base, std::move(entry));
  }
  fs::remove_all(base);
}

void BM_AppendEmpty(benchmark::State& state) { append_at(state, 0); }
void BM_AppendNearlyFull(benchmark::State& state) { append_at(state, kMetricsRotateBytes - 1); }
BENCHMARK(BM_AppendEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendNearlyFull)->Unit(benchmark::kMicrosecond);

double seconds_per_append(std::uintmax_t size) {
  const fs::path base = make_base();
  double total = 0;
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    prepare(base, size);
    auto entry = diagnostic_entry_new("turn.completed");
    const auto start = std::chrono::steady_clock::now();
    record_diagnostic(base, std::move(entry));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove_all(base);
  return total / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The two in turn, the lower mean of three each, so the machine's load falls on both.
  double empty = 1e9, full = 1e9;
  for (int round = 0; round < 3; ++round) {
    empty = std::min(empty, seconds_per_append(0));
    full = std::min(full, seconds_per_append(kMetricsRotateBytes - 1));
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("telemetry append nearly-full/empty", full / empty, 2.0);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
