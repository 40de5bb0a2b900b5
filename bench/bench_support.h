#pragma once
// What several benchmarks share: the verdict lines every benchmark ends with, the console reporter that keeps
// each run's mean wall time, a best-of timer and an interleaved one for the ratio lines they print after the
// runs, and a loopback port held for a program started later.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvo::bench {

// The machine's one-minute load average, as /proc/loadavg gives it (-1 when it cannot be read): the figures
// of a loaded machine are read beside it.
inline double machine_load() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// One line per bound, `name: figure at load L (<= bound) holds` or `... MISSED` (L: the machine's load as the
// line is written), which scripts/bench.sh gathers into its table; `exit_code()` is the program's status,
// non-zero when any bound was missed. A figure that could not be measured (0 or below, NaN) counts as missed.
class Verdicts {
 public:
  void at_most(const std::string& name, double figure, double bound) { add(name, figure, bound, true); }
  void at_least(const std::string& name, double figure, double bound) { add(name, figure, bound, false); }
  // A figure that may truly be 0 (a memory growth); none when it could not be measured, which misses.
  void growth_at_most(const std::string& name, std::optional<double> figure, double bound) {
    if (!figure) {
      std::printf("%s: unmeasured at load %.1f (<= %.3g) MISSED\n", name.c_str(), machine_load(), bound);
      std::fflush(stdout);
      missed_ = true;
      return;
    }
    add(name, std::max(*figure, 0.0), bound, true, true);
  }
  // A condition without a figure (equal file lists, every answer arrived).
  void require(const std::string& name, bool holds) {
    std::printf("%s: %s at load %.1f (required) %s\n", name.c_str(), holds ? "yes" : "no", machine_load(),
                holds ? "holds" : "MISSED");
    std::fflush(stdout);
    missed_ = missed_ || !holds;
  }
  int exit_code() const { return missed_ ? 1 : 0; }

 private:
  void add(const std::string& name, double figure, double bound, bool upper, bool zero_measured = false) {
    const bool measured = (figure > 0 || (zero_measured && figure == 0)) && figure == figure;
    const bool holds = measured && (upper ? figure <= bound : figure >= bound);
    std::printf("%s: %.3g at load %.1f (%s %.3g) %s\n", name.c_str(), figure, machine_load(), upper ? "<=" : ">=",
                bound, holds ? "holds" : "MISSED");
    std::fflush(stdout);
    missed_ = missed_ || !holds;
  }
  bool missed_ = false;
};

// The verdicts of a program whose bounds are checked inside its benchmark functions.
inline Verdicts& verdicts() {
  static Verdicts all;
  return all;
}

// Runs the registered benchmarks and exits with the verdicts' status.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  return verdicts().exit_code();
}

// The sample at `p` (0 to 1, nearest rank) of `samples`; 0 for none.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time a scripted model took from the request to its first event (a timeline snapshot with `received`
// and `written`, the response start written first); none when it did not play its stream.
template <class Played>
std::optional<std::chrono::steady_clock::duration> model_first_event_time(const Played& played) {
  if (!played.received || played.written.size() < 2) return std::nullopt;
  return played.written[1] - *played.received;
}

// The p50 loop of a road's first-output figure: `runs` runs of `one_run` (each giving its figure in ms), and
// their samples for the p50 and the other percentiles.
template <class OneRun>
std::vector<double> sample_runs(int runs, OneRun&& one_run) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(std::max(runs, 0)));
  for (int run = 0; run < runs; ++run) samples.push_back(one_run(run));
  return samples;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in KiB; -1 when it cannot be read.
inline long long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Sets the resident peak back to the present size (Linux 4.0 and later), so that the peak read after a
// step is the step's own; false where the kernel refuses.
inline bool reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// How far the resident peak rose above the resident size while f ran, in MiB; none when the peak could
// not be reset or read, so that a growth nobody measured never reads as none.
template <class F>
std::optional<double> peak_growth_mib(F&& f) {
  const long long start = status_kib("VmRSS:");
  if (start < 0 || !reset_peak_rss()) {
    f();
    return std::nullopt;
  }
  f();
  const long long peak = status_kib("VmHWM:");
  if (peak < 0) return std::nullopt;
  return static_cast<double>(peak - start) / 1024.0;
}

// The larger of two growths, none when either was not measured.
inline std::optional<double> larger_growth(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return std::max(*a, *b);
}

// One run of f, in seconds of wall time.
template <class F>
double seconds_of(F& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides of a ratio measured in turn, `rounds` times each, so that a change in the machine's load
// falls on both; the shortest run of each, in seconds.
template <class A, class B>
std::pair<double, double> interleaved_best(A&& a, B&& b, int rounds = 7) {
  double best_a = 1e9, best_b = 1e9;
  for (int i = 0; i < rounds; ++i) {
    best_a = std::min(best_a, seconds_of(a));
    best_b = std::min(best_b, seconds_of(b));
  }
  return {best_a, best_b};
}

// Prints as the console reporter does and remembers each finished run's mean wall time per iteration.
class MeanTimeCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.iterations <= 0) continue;
      means_.emplace_back(run.benchmark_name(),
                          run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The mean in nanoseconds of the last run whose name starts with `prefix`; 0 when none ran.
  double mean_ns(std::string_view prefix) const {
    for (auto it = means_.rbegin(); it != means_.rend(); ++it)
      if (std::string_view(it->first).starts_with(prefix)) return it->second;
    return 0;
  }

 private:
  std::vector<std::pair<std::string, double>> means_;
};

// The shortest of `rounds` runs of f, in seconds.
template <class F>
double best_of(F&& f, int rounds = 10) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    best = std::min(best, seconds_of(f));
  }
  return best;
}

// One Google Benchmark row that measures both sides of a ratio in turn on every iteration, so that the row
// and the verdict printed after it are the same measurement: the row's counters are each side's best time
// in milliseconds and their ratio, which is also returned.
template <class A, class B>
double paired_row(benchmark::State& state, const char* a_name, A&& a, const char* b_name, B&& b) {
  double best_a = 1e9, best_b = 1e9;
  for (auto _ : state) {
    best_a = std::min(best_a, seconds_of(a));
    best_b = std::min(best_b, seconds_of(b));
  }
  state.counters[std::string(a_name) + "_ms"] = best_a * 1e3;
  state.counters[std::string(b_name) + "_ms"] = best_b * 1e3;
  state.counters["ratio"] = best_a / best_b;
  return best_a / best_b;
}

// A loopback port held (bound with SO_REUSEADDR, never listening) until the program started on it takes
// it over; the port the system chose is `port`.
struct HeldPort {
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::fprintf(stderr, "no loopback port to hold\n");
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace tarvo::bench
