// 100,000 TextDelta envelopes published on the event bus, through the host adapter and the projection to a
// counting emitter, against the same number of bare projections.
// Target: the whole pipeline costs at most 3x the bare projections; the ring holds 1000 envelopes at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/event_projection.h"
#include "server/turn_host/runtime_event_host_adapter.h"

namespace {

using namespace tarvo;
using runtime::events::RuntimeEventEnvelope;

constexpr int kEnvelopes = 100000;

// The counters are plain members with no lock; pipeline() reads count only once block_on has
// returned.
class CountingEmitter : public runtime::events::HostEventEmitter {
 public:
  Status emit(std::string name, nlohmann::json payload) override {
    count += 1;
    // For a JSON object or array, size() is the number of its elements, not the length of its
    // text: a payload of three keys adds 3 to the sum.
    bytes += name.size() + payload.size();
    return {};
  }
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// The envelopes differ only in their text, "token 0" to "token 99999", so both sides of the
// comparison get the same work.
std::vector<RuntimeEventEnvelope> envelopes() {
  std::vector<RuntimeEventEnvelope> out;
  out.reserve(kEnvelopes);
  for (int i = 0; i < kEnvelopes; ++i)
    out.push_back(
        runtime::events::build_runtime_event_envelope("0b6c1f9e-3d4a-4f7e-9a51-6f2d8c9e0a11", "run-7c2d",
                                              runtime::events::event::TextDelta{"token " + std::to_string(i)}));
  return out;
}

// Seconds for projecting every envelope and dropping the result.
double bare_projections(const std::vector<RuntimeEventEnvelope>& all) {
  // Expects envelopes that do have a projection, since each result is dereferenced untested;
  // envelopes() builds nothing but TextDelta.
  const auto start = std::chrono::steady_clock::now();
  std::size_t sizes = 0;
  for (const auto& e : all) {
    auto projected = runtime::events::project_runtime_event(e);
    sizes += projected->payload.size();
  }
  // Keeps the sum observable, so that the compiler cannot drop the work that feeds it.
  benchmark::DoNotOptimize(sizes);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the bus and the list by value so that the coroutine frame owns them across suspensions.
// The clock starts inside the body, which leaves the caller's copying and wiring out of the time.
// Each envelope is awaited before the next is published.
async::Task<double> publish_all(runtime::events::EventBus bus, std::vector<RuntimeEventEnvelope> all) {
  const auto start = std::chrono::steady_clock::now();
  for (auto& e : all) {
    Status st = co_await runtime::events::emit_runtime_event(bus, std::move(e));
    if (!st) std::abort();
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PipelineRun {
  double seconds = 0;
  std::size_t emitted = 0;
  std::size_t ring = 0;
};

// Builds a new bus, emitter and adapter for each run, so the emitted count and the ring describe
// this run alone. The adapter is subscribed before the first envelope is published.
PipelineRun pipeline(async::Runtime& rt, std::vector<RuntimeEventEnvelope> all) {
  auto bus = runtime::events::new_event_bus();
  auto emitter = std::make_shared<CountingEmitter>();
  auto adapter = std::make_shared<server::turn_host::RuntimeEventHostAdapter>(emitter);
  runtime::events::subscribe_runtime_events(bus, adapter);
  PipelineRun run;
  run.seconds = async::block_on(rt.executor(), publish_all(bus, std::move(all)));
  run.emitted = emitter->count;
  run.ring = bus.replay_size();
  return run;
}

// One runtime serves the benchmarks and main's rounds. start() runs on every call, also on the one
// through which main reaches stop().
async::Runtime& bench_runtime() {
  static async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  return rt;
}

void BM_BareProjection(benchmark::State& state) {
  const auto all = envelopes();
  for (auto _ : state) state.SetIterationTime(bare_projections(all));
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
void BM_Pipeline(benchmark::State& state) {
  const auto all = envelopes();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = all;
    state.ResumeTiming();
    // Reports publish_all's own seconds; UseManualTime below makes the library use this value
    // instead of its own clock.
    state.SetIterationTime(pipeline(bench_runtime(), std::move(copy)).seconds);
  }
  state.SetItemsProcessed(state.iterations() * kEnvelopes);
}
BENCHMARK(BM_BareProjection)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pipeline)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const auto all = envelopes();
  constexpr int kRounds = 10;  // the fastest round of each: the machine may be busy
  double bare = 1e9, piped = 1e9;
  PipelineRun last;
  for (int i = 0; i < kRounds; ++i) {
    bare = std::min(bare, bare_projections(all));
    // Passes a copy, because publishing moves the envelopes out and the next round needs them
    // again.
    last = pipeline(bench_runtime(), all);
    piped = std::min(piped, last.seconds);
  }
  std::printf(
      "pipeline/bare projection = %.3f (target <= 3.0); emitted %zu of %d; ring holds %zu (target 1000)\n",
      piped / bare, last.emitted, kEnvelopes, last.ring);
  bench_runtime().stop();
  benchmark::Shutdown();
  tarvo::bench::Verdicts verdicts;
  // Best against best: 40 ms bare and 100 ms piped would give 2.5, within the target.
  verdicts.at_most("pipeline/bare projection", piped / bare, 3.0);
  verdicts.require("every envelope emitted", last.emitted == static_cast<std::size_t>(kEnvelopes));
  // Far more envelopes are published than the ring holds, so it must end exactly full, with the
  // older ones dropped.
  verdicts.require("ring holds its capacity", last.ring == runtime::events::kRingCapacity);
  return verdicts.exit_code();
}
