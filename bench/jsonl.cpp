// One message appended to an empty messages.jsonl against one appended to a log of 100,000 lines.
// Target: the long log costs within 1.5x of the empty one (an append never reads or rewrites the file).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/stored_message.h"

namespace {

namespace fs = std::filesystem;
using tarvo::storage::file_store::append_json_line;
using tarvo::storage::file_store::StoredMessage;

constexpr int kLongLog = 100000;

StoredMessage message(int n) {
  StoredMessage m;
  m.id = "m" + std::to_string(n);
  m.conversation_id = "c1";
  m.role = n % 2 ? "assistant" : "user";
  m.content = nlohmann::json{{"text", "第 " + std::to_string(n) + " 条消息, with some ordinary text in it"}};
  m.created_at = "2025-03-01T08:15:42.118204700+00:00";
  m.schema_version = 2;
  return m;
}

fs::path make_base() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-jsonl-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A log of `lines` records; answers its size so each round can cut the file back to it.
std::uintmax_t prepare(const fs::path& file, int lines) {
  { std::ofstream(file, std::ios::trunc); }
  for (int i = 0; i < lines; ++i)
    if (!append_json_line(file, message(i))) std::abort();
  return fs::file_size(file);
}

// Back to the prepared log. The empty log is removed rather than cut to zero: a file cut to zero is flushed
// on close by some file systems, which would time the flush instead of the append.
void reset(const fs::path& file, std::uintmax_t size) {
  if (size == 0) {
    fs::remove(file);
  } else {
    fs::resize_file(file, size);
  }
}

void append_to(benchmark::State& state, int lines) {
  const fs::path base = make_base();
  const fs::path file = base / "messages.jsonl";
  const auto size = prepare(file, lines);
  const StoredMessage next = message(lines);
  for (auto _ : state) {
    state.PauseTiming();
    reset(file, size);
    state.ResumeTiming();
    if (!append_json_line(file, next)) state.SkipWithError("append failed");
  }
  fs::remove_all(base);
}

void BM_AppendEmpty(benchmark::State& state) { append_to(state, 0); }
void BM_AppendLongLog(benchmark::State& state) { append_to(state, kLongLog); }
BENCHMARK(BM_AppendEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendLongLog)->Unit(benchmark::kMicrosecond);

double seconds_per_append(int lines) {
  const fs::path base = make_base();
  const fs::path file = base / "messages.jsonl";
  const auto size = prepare(file, lines);
  const StoredMessage next = message(lines);
  constexpr int kRounds = 3000;
  double total = 0;
  for (int i = 0; i < kRounds; ++i) {
    reset(file, size);
    const auto start = std::chrono::steady_clock::now();
    if (!append_json_line(file, next)) std::abort();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove_all(base);
  return total / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The two in turn, the lower mean of three each, so the machine's load falls on both.
  double empty = 1e9, full = 1e9;
  for (int round = 0; round < 3; ++round) {
    empty = std::min(empty, seconds_per_append(0));
    full = std::min(full, seconds_per_append(kLongLog));
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("100000-line log/empty log append", full / empty, 1.5);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
