// Costs of the async toolkit: a channel hop between two tasks (target: under 5 us) and the memory of a
// thousand concurrently sleeping tasks (target: under 10 MB of resident memory). Build in Release.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace {

using namespace tarvo;
using namespace tarvo::async;
using namespace std::chrono_literals;

// The resident size in bytes; -1 when /proc cannot be read.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

// Round trips between the benchmark's task and an echo task over two bounded channels; each round trip
// is two hops.
void BM_ChannelHop(benchmark::State& state) {
  Runtime rt(Runtime::Options{static_cast<std::size_t>(state.range(0)), 1});
  rt.start();
  auto [ping_tx, ping_rx] = make_channel<int>(1);
  auto [pong_tx, pong_rx] = make_channel<int>(1);
  auto echo =
      spawn(rt.executor(), [rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable -> Task<void> {
        while (auto v = co_await rx.receive()) {
          if (!co_await tx.send(*v)) co_return;
        }
      });
  constexpr int kRounds = 10000;
  std::int64_t hops = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    block_on(rt.executor(), [&]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await ping_tx.send(i);
        auto back = co_await pong_rx.receive();
        benchmark::DoNotOptimize(back);
      }
    }());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    hops += 2 * kRounds;
  }
  double us = seconds * 1e6 / static_cast<double>(hops);
  state.counters["us_per_hop"] = us;
  std::printf("channel hop (%lld I/O threads): %.3f us per hop\n", static_cast<long long>(state.range(0)),
              us);
  tarvo::bench::verdicts().at_most("channel hop us, " + std::to_string(state.range(0)) + " I/O threads", us,
                                   5.0);
  ping_tx.close();
  echo.abort();
}
BENCHMARK(BM_ChannelHop)->Arg(1)->Arg(4)->Iterations(20);

void BM_ThousandSleepingTasks(benchmark::State& state) {
  for (auto _ : state) {
    Runtime rt(Runtime::Options{4, 1});
    rt.start();
    // Warm the allocator and the runtime first, so the growth is the tasks' own.
    block_on(rt.executor(), sleep_for(1ms));
    long before = resident_bytes();
    std::atomic<int> asleep{0};
    std::vector<TaskHandle> tasks;
    tasks.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
      tasks.push_back(spawn(rt.executor(), [&asleep]() -> Task<void> {
        ++asleep;
        co_await sleep_for(1h);
      }));
    }
    while (asleep < 1000) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    const long after = resident_bytes();
    const long growth = after - before;
    double mb = static_cast<double>(growth) / (1024.0 * 1024.0);
    state.counters["rss_growth_MB"] = mb;
    std::printf("1000 sleeping tasks: %.2f MB resident growth, %.0f bytes per task\n", mb,
                static_cast<double>(growth) / 1000.0);
    const bool measured = before >= 0 && after >= 0;
    tarvo::bench::verdicts().growth_at_most("1000 sleeping tasks MB",
                                            measured ? std::optional<double>(mb) : std::nullopt, 10.0);
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)block_on(rt.executor(), t.join());
  }
}
BENCHMARK(BM_ThousandSleepingTasks)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
