#pragma once
// A load of the bench's own, so that a figure meant to hold "while the tests run" is measured with the
// machine that busy whatever else runs on it: threads that compute in bursts with short sleeps between
// (as compilers and test programs do) top the machine up to a share of its CPUs busy, counting what
// others already keep busy. TARVO_BENCH_LOAD sets that share (0 to 1; 0 adds no load); 0.8 by default.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::bench {

// The CPU time counters of /proc/stat's first line, in clock ticks: all of it and the idle part.
struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

inline CpuTicks cpu_ticks() {
  CpuTicks ticks;
  std::ifstream stat("/proc/stat");
  std::string line;
  if (!std::getline(stat, line)) return ticks;
  std::istringstream fields(line);
  std::string cpu;
  fields >> cpu;
  std::uint64_t value = 0;
  for (int i = 0; fields >> value; ++i) {
    ticks.total += value;
    if (i == 3 || i == 4) ticks.idle += value;  // idle and iowait
  }
  return ticks;
}

// How many CPUs were busy on average between two readings.
inline double busy_cpus(const CpuTicks& from, const CpuTicks& to) {
  const double total = static_cast<double>(to.total - from.total);
  if (total <= 0) return 0;
  const double busy = total - static_cast<double>(to.idle - from.idle);
  return busy / total * static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
}

class BackgroundLoad {
 public:
  // Measures what the machine keeps busy for a moment, then starts as many load threads as fill it up to
  // the share asked for.
  BackgroundLoad() {
    double share = 0.8;
    if (const char* asked = std::getenv("TARVO_BENCH_LOAD")) share = std::clamp(std::atof(asked), 0.0, 1.0);
    const double cpus = std::max(1u, std::thread::hardware_concurrency());
    const CpuTicks before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double busy = busy_cpus(before, cpu_ticks());
    // A burst-and-sleep thread keeps about nine tenths of a CPU.
    const auto threads = static_cast<int>(std::lround(std::max(0.0, share * cpus - busy) / 0.9));
    std::printf("background load: %d threads of our own beside %.1f busy CPUs, for %.0f%% of %.0f CPUs\n",
                threads, busy, share * 100, cpus);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    started_ = cpu_ticks();
  }
  ~BackgroundLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  // How many CPUs the machine kept busy on average since the load started (ours and everyone's).
  double busy_since_start() const { return busy_cpus(started_, cpu_ticks()); }

 private:
  void run() {
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
      while (std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
      sink_.fetch_xor(x, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  CpuTicks started_;
};

}  // namespace tarvo::bench
