// Producers against the message write queue while the store takes 5 ms per write.
// Target: each of 10,000 schedule calls returns within 40 us (about twice the worst measured); a call is
// refused only while 128 writes are pending. Printed: max_schedule_us, refused (refusals of a full queue
// are allowed) and refused_below_full (must be 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "bench_support.h"
#include "storage/message_write_queue.h"

namespace {

using namespace tarvo::storage;

class SlowSink final : public MessageWriteSink {
 public:
  tarvo::Status insert(std::string_view, std::string_view, std::string_view, std::string_view) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.fetch_add(1);
    return {};
  }
  std::atomic<long> done{0};
};

constexpr double kWorstUs = 40;

void BM_ScheduleAgainstSlowStore(benchmark::State& state) {
  constexpr int kCalls = 10000;
  double worst_us = 0;
  long refused = 0, refused_below_full = 0;
  {
    // Untimed warm-up: the first calls of a process pay for page faults and lazy symbol binding.
    auto sink = std::make_shared<SlowSink>();
    if (auto warm = MessageWriteQueue::start(sink)) {
      for (int i = 0; i < 256; ++i)
        (void)(*warm)->schedule(MessageWriteRequest{"w", "c0", "assistant", "\"x\"", {}});
      (*warm)->shutdown();
    }
  }
  for (auto _ : state) {
    auto sink = std::make_shared<SlowSink>();
    auto queue = MessageWriteQueue::start(sink);
    if (!queue) {
      state.SkipWithError("worker did not start");
      return;
    }
    long accepted = 0;
    for (int i = 0; i < kCalls; ++i) {
      // Pending before the call: accepted minus written; the worker may hold one that is not in the queue.
      const long pending_before = accepted - sink->done.load();
      auto start = std::chrono::steady_clock::now();
      auto st =
          (*queue)->schedule(MessageWriteRequest{"m" + std::to_string(i), "c1", "assistant", "\"x\"", {}});
      auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      worst_us = std::max(worst_us, us);
      if (st) {
        ++accepted;
      } else {
        ++refused;
        if (pending_before < static_cast<long>(kMessageWriteQueueCapacity)) ++refused_below_full;
      }
    }
    (*queue)->shutdown();
  }
  state.counters["max_schedule_us"] = worst_us;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["refused_below_full"] = static_cast<double>(refused_below_full);
  tarvo::bench::verdicts().at_most("schedule against a slow store, worst us", worst_us, kWorstUs);
  tarvo::bench::verdicts().require("nothing refused below a full queue", refused_below_full == 0);
}
BENCHMARK(BM_ScheduleAgainstSlowStore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
