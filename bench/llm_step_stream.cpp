// 100,000 answer pieces through the model step's text path (marker removal, append to the answer, envelope,
// emit on a bus with a sink that does nothing) against building and emitting the bare TextDelta envelopes.
// Target: the step's path costs at most 3x the bare envelopes.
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
#include "server/turn_host/llm_step.h"

namespace {

using namespace tarvo;

constexpr int kDeltas = 100000;
const std::string kConversation = "0b6c1f9e-3d4a-4f7e-9a51-6f2d8c9e0a11";
const std::string kRun = "run-7c2d";

// Succeeds at once, so the timings hold the cost of building and emitting, not of a consumer.
class NoopSink : public runtime::events::RuntimeEventSink {
 public:
  async::Task<Status> handle(std::shared_ptr<const runtime::events::RuntimeEventEnvelope>) override {
    co_return Status{};
  }
};

std::vector<std::string> pieces() {
  std::vector<std::string> out;
  out.reserve(kDeltas);
  for (int i = 0; i < kDeltas; ++i) {
    std::string p = "token " + std::to_string(i);
    if (i % 100 == 0) p += "<|end\u2581of\u2581thinking|>";  // now and then a leaked marker
    out.push_back(std::move(p));
  }
  return out;
}

// Each run gets a new bus with this one sink, so no subscriber is left over from an earlier run.
struct Bench {
  runtime::events::EventBus bus = runtime::events::new_event_bus();
  std::shared_ptr<NoopSink> sink = std::make_shared<NoopSink>();
  Bench() { runtime::events::subscribe_runtime_events(bus, sink); }
};

// Takes the pieces by value because the loop moves each string out. The clock starts inside the
// coroutine, which keeps the copying of the vector and the handover to the runtime out of the
// figure.
async::Task<double> bare(runtime::events::EventBus bus, std::vector<std::string> all) {
  const auto start = std::chrono::steady_clock::now();
  for (auto& p : all) {
    runtime::events::RuntimeEventEnvelope envelope =
        runtime::events::build_runtime_event_envelope(kConversation, kRun, runtime::events::event::TextDelta{std::move(p)});
    Status st = co_await runtime::events::emit_runtime_event(bus, std::move(envelope));
    // A failed emit aborts, since a run cut short would look fast.
    if (!st) std::abort();
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

async::Task<double> step_path(runtime::events::EventBus bus, std::vector<std::string> all) {
  // One forwarder lives through the whole run, so its content grows over all the pieces and the
  // cost of that growth is part of the measured path.
  server::turn_host::TextDeltaForwarder forwarder{bus, kConversation, kRun, {}};
  const auto start = std::chrono::steady_clock::now();
  for (auto& p : all) {
    if (!co_await server::turn_host::forward_text_delta(forwarder, std::move(p))) std::abort();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(forwarder.content.size());
  co_return seconds;
}

// Built on the first call and shared by all runs; creating the runtime falls outside the timed
// sections.
async::Runtime& bench_runtime() {
  static async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  return rt;
}

double run_bare(std::vector<std::string> all) {
  Bench b;
  return async::block_on(bench_runtime().executor(), bare(b.bus, std::move(all)));
}
double run_step(std::vector<std::string> all) {
  Bench b;
  return async::block_on(bench_runtime().executor(), step_path(b.bus, std::move(all)));
}

void BM_BareTextDeltaEnvelopes(benchmark::State& state) {
  const auto all = pieces();
  // Manual time reports the seconds measured inside the coroutine; the loop's own wall time would
  // also count copying 100,000 strings for each run.
  for (auto _ : state) state.SetIterationTime(run_bare(all));
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
void BM_StepTextPath(benchmark::State& state) {
  const auto all = pieces();
  for (auto _ : state) state.SetIterationTime(run_step(all));
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_BareTextDeltaEnvelopes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepTextPath)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const auto all = pieces();
  constexpr int kRounds = 10;  // the fastest round of each: the machine may be busy
  double b = 1e9, s = 1e9;
  // Both paths run in every round, so a slow spell of the machine touches both and not just one
  // side of the ratio.
  for (int i = 0; i < kRounds; ++i) {
    b = std::min(b, run_bare(all));
    s = std::min(s, run_step(all));
  }
  std::printf("over %d deltas\n", kDeltas);
  tarvo::bench::Verdicts verdicts;
  // With a bare round of 15 ms, a step round of 30 ms gives 2.0 and is within the bound, while 48
  // ms gives 3.2 and is over it.
  verdicts.at_most("step text path/bare envelopes", s / b, 3.0);
  // Stopped only here, as run_bare and run_step both block on this runtime.
  bench_runtime().stop();
  benchmark::Shutdown();
  return verdicts.exit_code();
}
