// Reading a conversation of 10,000 messages back against only parsing its lines.
// Target: read_conversation_messages within 1.2x of parsing the same lines (the last-line-wins pass and the
// ordering add little to the decoding).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::storage::file_store;

constexpr int kLines = 10000;

// Owns a temporary store holding one conversation file. parse_only reads that file by its path
// while read_store goes through base and the conversation id, so both work on the same lines.
struct Fixture {
  fs::path base;
  fs::path file;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-store-read-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    // The path comes from the store's own helper, so that read_conversation_messages finds the
    // file from base and "c1".
    file = messages_jsonl_path(base, "c1");
    for (int i = 0; i < kLines; ++i) {
      StoredMessage m;
      // Every tenth line rewrites an earlier message, as tool results and link rewrites do.
      m.id = "m" + std::to_string(i % 10 == 9 ? i - 5 : i);
      m.conversation_id = "c1";
      m.role = i % 2 ? "assistant" : "user";
      m.content =
          nlohmann::json{{"text", "第 " + std::to_string(i) + " 条消息, with some ordinary text in it"}};
      m.created_at = "2025-03-01T08:15:42.118204700+00:00";
      m.schema_version = 2;
      m.sequence = static_cast<std::uint64_t>(i + 1);
      if (!append_json_line(file, m)) std::abort();
    }
  }
  ~Fixture() { fs::remove_all(base); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void parse_only() {
  auto records = read_jsonl_messages(fixture().file);
  // Counts raw lines, rewrites included, so the full 10,000 are expected here.
  if (!records || records->size() != kLines) std::abort();
  benchmark::DoNotOptimize(records->data());
}

void read_store() {
  auto messages = read_conversation_messages(fixture().base, "c1");
  if (!messages || messages->size() != kLines - kLines / 10) std::abort();
  benchmark::DoNotOptimize(messages->data());
}

void BM_ParseLines(benchmark::State& state) {
  for (auto _ : state) parse_only();
}
void BM_ReadConversationMessages(benchmark::State& state) {
  for (auto _ : state) read_store();
}
// Carries the measured ratio from BM_ReadOverParse to main, because a benchmark function returns
// nothing.
double g_ratio = 0;
void BM_ReadOverParse(benchmark::State& state) {
  g_ratio = tarvo::bench::paired_row(state, "read", read_store, "parse", parse_only);
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConversationMessages)->Unit(benchmark::kMillisecond);
// A fixed count of 15 replaces the library's own search for an iteration count.
BENCHMARK(BM_ReadOverParse)->Unit(benchmark::kMillisecond)->Iterations(15);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tarvo::bench::Verdicts verdicts;
  // Has to come after RunSpecifiedBenchmarks, which is what fills g_ratio.
  verdicts.at_most("read_conversation_messages/parse only", g_ratio, 1.2);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
