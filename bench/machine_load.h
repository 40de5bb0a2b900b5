#pragma once
// A load of the bench's own, so that a figure meant to hold "while the tests run" is measured with the
// machine that busy whatever else runs on it: threads that compute in bursts with short sleeps between
// (as compilers and test programs do) hold the machine at a share of its CPUs busy, counting what others
// and the measured programs keep busy. TARVO_BENCH_LOAD sets that share (0 to 1; 0 adds no load); 0.8 by
// default, the load of 12 on 15 CPUs that a test run keeps.
#include <pthread.h>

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
  // Starts the load: one thread per CPU, of which a controller keeps as many computing as hold the
  // machine at the share asked for, re-read every tenth of a second (what others and the measured programs
  // themselves keep busy counts towards it).
  BackgroundLoad() {
    double share = 0.8;
    if (const char* asked = std::getenv("TARVO_BENCH_LOAD")) share = std::clamp(std::atof(asked), 0.0, 1.0);
    cpus_ = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    target_ = share * cpus_;
    started_ = cpu_ticks();
    if (target_ <= 0) return;
    for (int i = 0; i < cpus_; ++i) threads_.emplace_back([this, i] { run(i); });
    controller_ = std::thread([this] { control(); });
    std::printf("background load: the machine held at %.0f%% of its %d CPUs busy, counting what else runs\n",
                share * 100, cpus_);
  }
  ~BackgroundLoad() {
    stop_ = true;
    if (controller_.joinable()) controller_.join();
    for (auto& t : threads_) t.join();
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  // How many CPUs the machine kept busy on average since the load started (ours and everyone's).
  double busy_since_start() const { return busy_cpus(started_, cpu_ticks()); }

 private:
  // Computes in bursts of 4 ms with 0.4 ms sleeps while its index is among the active ones.
  void run(int index) {
    pthread_setname_np(pthread_self(), "bench-load");
    std::uint64_t x = 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(index);
    while (!stop_.load(std::memory_order_relaxed)) {
      if (index >= active_.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
      while (std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
      sink_.fetch_xor(x, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(400));
    }
  }

  // Moves the number of computing threads by what the last tenth of a second fell short of or over.
  void control() {
    pthread_setname_np(pthread_self(), "bench-load-ctl");
    double active = 0;
    CpuTicks last = cpu_ticks();
    while (!stop_.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const CpuTicks now = cpu_ticks();
      const double busy = busy_cpus(last, now);
      last = now;
      // Half the gap each time: a burst of others' work is not answered by a swing of ours.
      active = std::clamp(active + 0.5 * (target_ - busy) / 0.9, 0.0, static_cast<double>(cpus_));
      active_.store(static_cast<int>(std::lround(active)), std::memory_order_relaxed);
    }
  }

  int cpus_ = 1;
  double target_ = 0;
  std::vector<std::thread> threads_;
  std::thread controller_;
  std::atomic<int> active_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  CpuTicks started_;
};

}  // namespace tarvo::bench
