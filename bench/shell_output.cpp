// A PowerShell tool command printing 200 MB, run through the bash stand-in, against `cat` of the same
// data to /dev/null.
// Targets: the peak resident memory grows by at most 3 x 524,288 bytes over the baseline (the reader keeps
// only its capped buffer and snapshot), and the run takes at most 3x the wall time of the `cat`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "platform/powershell_host.h"
#include "platform/process.h"
#include "runtime/tools/builtin/powershell_run.h"
#include "runtime/tools/builtin/shell_exit_codes.h"

namespace {

using namespace tarvo;
namespace builtin = runtime::tools::builtin;
namespace fs = std::filesystem;

constexpr long long kBytes = 200LL * 1024 * 1024;
constexpr long long kAllowedGrowth = 3LL * 524288;

std::string producer(long long bytes) {
  return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x";
}

async::Runtime& bench_runtime() {
  static async::Runtime rt(async::Runtime::Options{1, 2});
  rt.start();
  return rt;
}

platform::ResolvedPowerShell standin() {
  auto self = platform::current_executable();
  if (!self) std::abort();
  return {self->parent_path() / std::string(platform::kPowerShellStandinName),
          platform::PowerShellEdition::Bash};
}

// Seconds for one tool run; aborts unless the output came back capped.
double tool_run(long long bytes) {
  builtin::ShellRunRequest r;
  r.command = producer(bytes);
  r.timeout_secs = 600;
  r.working_dir = fs::temp_directory_path();
  r.shell = standin();
  r.cancellation = runtime::cancellation::new_cancellation_handle();
  const auto start = std::chrono::steady_clock::now();
  auto out = async::block_on(bench_runtime().executor(), builtin::run_powershell_foreground(std::move(r)));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out || out->data["truncated"] != (bytes > static_cast<long long>(builtin::kShellOutputCap))) {
    std::fprintf(stderr, "tool run failed: %s\n",
                 out ? out->data.dump().substr(0, 200).c_str() : out.error().message().c_str());
    std::abort();
  }
  return secs;
}

// The same producer, read by `cat` and thrown away.
double cat_run(long long bytes) {
  const auto start = std::chrono::steady_clock::now();
  auto out = platform::Command("/bin/bash")
                 .args({"--noprofile", "--norc", "-c", producer(bytes) + " | cat > /dev/null"})
                 .set_stdin(platform::Stdio::discard)
                 .set_stdout(platform::Stdio::discard)
                 .set_stderr(platform::Stdio::discard)
                 .output();
  if (!out || !out->status.success()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ToolRun(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(tool_run(kBytes));
  state.SetBytesProcessed(state.iterations() * kBytes);
}
void BM_Cat(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(cat_run(kBytes));
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ToolRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Memory: warm the allocator and the runtime with a smaller run of the same shape first.
  (void)tool_run(8 * 1024 * 1024);
  const std::optional<double> growth_mib = tarvo::bench::peak_growth_mib([] { (void)tool_run(kBytes); });

  constexpr int kRounds = 3;  // the fastest round of each: the machine may be busy
  double tool = 1e9, cat = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    tool = std::min(tool, tool_run(kBytes));
    cat = std::min(cat, cat_run(kBytes));
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("tool run/cat", tool / cat, 3.0);
  // A peak that cannot be reset leaves the growth unmeasured, which misses rather than passes.
  verdicts.growth_at_most("peak RSS growth bytes",
                          growth_mib ? std::optional<double>(*growth_mib * 1024 * 1024) : std::nullopt,
                          static_cast<double>(kAllowedGrowth));
  bench_runtime().stop();
  benchmark::Shutdown();
  return verdicts.exit_code();
}
