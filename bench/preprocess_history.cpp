// One normal preprocessing call over a turn history of 2,000 messages (about 2 MB, below the compaction
// threshold) against one compact serialisation of the same list, and the same call over twice the history.
// Targets: the call costs at most 4x the serialisation (about twice what it takes); doubling the history costs at most 2.5x the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json.h"
#include "runtime/chat/preprocess.h"

namespace {

using nlohmann::json;
using namespace tarvo::runtime::chat;

// Rounds of a user request, an assistant message with two tool calls and their two results: about 1 KB a
// message, mixed ASCII and CJK text.
Messages synthetic_history(int messages) {
  Messages out;
  const std::string filler = "line of tool output, 输出内容 with some escapes \" \\ \t ";
  for (int i = 0; out.size() < static_cast<std::size_t>(messages); ++i) {
    const std::string n = std::to_string(i);
    out.push_back(json{{"id", "u" + n}, {"role", "user"}, {"content", "请继续第 " + n + " 步: " + filler}});
    json calls = json::array({json{{"id", "c" + n + "a"}, {"name", "Read"}, {"arguments", {{"path", "/w/" + n}}}},
                              json{{"id", "c" + n + "b"}, {"name", "Grep"}, {"arguments", {{"q", n}}}}});
    out.push_back(json{{"id", "a" + n}, {"role", "assistant"}, {"content", "working " + n}, {"toolCalls", calls}});
    std::string result;
    while (result.size() < 1400) result += filler;
    out.push_back(json{{"id", "t" + n + "a"}, {"role", "tool"}, {"toolCallId", "c" + n + "a"}, {"content", result}});
    out.push_back(json{{"id", "t" + n + "b"}, {"role", "tool"}, {"toolCallId", "c" + n + "b"}, {"content", result}});
  }
  out.resize(static_cast<std::size_t>(messages));
  return out;
}

std::shared_ptr<const PreprocessSettings> settings() {
  auto s = default_preprocess_settings();
  s.threshold_chars = 1ull << 40;  // never compacts
  s.context_window_tokens = 1ull << 40;
  return std::make_shared<const PreprocessSettings>(std::move(s));
}

struct Harness {
  Harness() { runtime.start(); }
  ~Harness() { runtime.stop(); }

  // The request of one normal call of a fresh turn (every result is decided in it).
  PreprocessRequest request(const Messages& history) {
    PreprocessRequest r;
    r.messages = history;
    r.conversation_id = "bench";
    r.settings = config;
    r.auto_compact_state = std::make_shared<AutoCompactState>();
    r.preprocess_state = std::make_shared<PreprocessState>();
    return r;
  }
  // The outcome is handed back so that its release, which the turn does much later, is not timed.
  PreprocessResult call(PreprocessRequest r) {
    return tarvo::async::block_on(runtime.executor(), preprocess_turn_history(std::move(r)));
  }

  tarvo::async::Runtime runtime;
  std::shared_ptr<const PreprocessSettings> config = settings();
};

std::size_t serialise(const Messages& history) {
  std::size_t total = 0;
  for (const auto& m : history) total += tarvo::to_json_text(m).size();
  return total;
}

void BM_Serialise(benchmark::State& state) {
  const auto history = synthetic_history(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(serialise(history));
  state.counters["bytes"] = static_cast<double>(serialise(history));
}

void BM_Preprocess(benchmark::State& state) {
  Harness h;
  const auto history = synthetic_history(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto r = h.request(history);
    state.ResumeTiming();
    auto out = h.call(std::move(r));
    state.PauseTiming();
    out = PreprocessResult();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_Serialise)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preprocess)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Processor time of the whole process: the call runs on the runtime's thread, and on a shared machine wall
// time mostly measures the other load.
double process_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best of several rounds, in processor seconds; `setup` is not timed.
template <class S, class F>
double best_of(int rounds, S&& setup, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto input = setup();
    const double start = process_seconds();
    auto kept = f(std::move(input));
    best = std::min(best, process_seconds() - start);
    benchmark::DoNotOptimize(kept);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Harness h;
  const auto small = synthetic_history(2000);
  const auto large = synthetic_history(4000);
  const double serial = best_of(
      20, [] { return 0; }, [&](int) { return serialise(small); });
  const double call_small = best_of(
      20, [&] { return h.request(small); }, [&](PreprocessRequest r) { return h.call(std::move(r)); });
  const double call_large = best_of(
      20, [&] { return h.request(large); }, [&](PreprocessRequest r) { return h.call(std::move(r)); });
  std::printf("history of %zu messages, %zu bytes\n", small.size(), serialise(small));
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("normal call/one serialisation", call_small / serial, 4);
  verdicts.at_most("4000 messages/2000 messages", call_large / call_small, 2.5);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
