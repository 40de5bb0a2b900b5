// A legacy sharded read whose _current names shard 1,000,000,000 while two shards exist.
// Target: under 1.5 ms, about twice what it takes (the walk visits only the shards present).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::storage::file_store;

// Builds the conversation on disk once and owns it: the constructor makes a unique temporary
// directory and the destructor removes the whole tree.
struct Fixture {
  fs::path base;
  Fixture() {
    // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
    // writable string; afterwards tmpl holds the path of the new directory.
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-store-legacy-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    const fs::path dir = conversation_dir(base, "c1");
    // Shard 1 holds m1000 to m1099 and shard 2 holds m2000 to m2099, so all 200 ids differ and seq
    // keeps rising from one file to the next.
    for (int shard = 1; shard <= 2; ++shard)
      for (int i = 0; i < 100; ++i) {
        StoredMessage m;
        m.id = "m" + std::to_string(shard * 1000 + i);
        m.seq = static_cast<std::uint64_t>(shard * 1000 + i);
        m.conversation_id = "c1";
        m.role = "user";
        m.content = "text";
        m.created_at = "2024-01-01T00:00:00+00:00";
        if (!append_json_line(dir / ("messages." + std::to_string(shard) + ".jsonl"), m)) std::abort();
      }
    // The temporary stream closes at the end of this statement, so the pointer is on disk before
    // the first read.
    std::ofstream(dir / "_current") << "1000000000:0";
  }
  ~Fixture() { fs::remove_all(base); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_legacy() {
  auto messages = read_conversation_messages(fixture().base, "c1");
  // 2 shards of 100 distinct ids make 200; any other count means a shard was skipped or misread,
  // and the timing would mean nothing.
  if (!messages || messages->size() != 200) std::abort();
  benchmark::DoNotOptimize(messages->data());
}

void BM_LegacyRead(benchmark::State& state) {
  for (auto _ : state) read_legacy();
}
BENCHMARK(BM_LegacyRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    read_legacy();
    // Keeps the slowest of the 20 reads, not the mean, so one read above the limit is enough to
    // miss the target.
    worst = std::max(
        worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("legacy read with _current 1000000000:0, 2 shards, worst ms", worst, 1.5);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
