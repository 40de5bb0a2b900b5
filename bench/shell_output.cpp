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
  r.cancellation = runtime::new_cancellation_handle();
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

long long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Resets the peak resident set size to the current one (Linux 4.0 and later).
bool reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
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
  const long long baseline_kib = status_kib("VmRSS:");
  const bool reset = reset_peak_rss();
  (void)tool_run(kBytes);
  const long long growth = (status_kib("VmHWM:") - baseline_kib) * 1024;

  constexpr int kRounds = 3;  // the fastest round of each: the machine may be busy
  double tool = 1e9, cat = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    tool = std::min(tool, tool_run(kBytes));
    cat = std::min(cat, cat_run(kBytes));
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("tool run/cat", tool / cat, 3.0);
  if (reset) {
    verdicts.at_most("peak RSS growth bytes", std::max<double>(static_cast<double>(growth), 1),
                     static_cast<double>(kAllowedGrowth));
  } else {
    std::printf("peak reset unavailable: growth not measured\n");
  }
  bench_runtime().stop();
  benchmark::Shutdown();
  return verdicts.exit_code();
}
