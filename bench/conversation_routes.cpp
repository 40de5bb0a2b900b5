// What the two heaviest conversation routes do per request, at two sizes each: the active list over an
// index of 1,000 and 10,000 entries (read with its backup rule, filtered, sorted, written as JSON text) and the
// messages of a conversation of 2,000 and 20,000 messages (read, client form, envelope projection, JSON).
// Target: ten times the size costs at most twelve times the time, for both.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "runtime/agent/conversation_messages_text.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::storage::file_store;

// One data home per size: an index of `entries` conversations and one conversation of `messages` messages.
struct Home {
  fs::path root;
  Home(int entries, int messages) {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-conv-routes-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::vector<ConversationIndexEntry> index;
    for (int i = 0; i < entries; ++i) {
      ConversationIndexEntry e;
      e.id = "c" + std::to_string(i);
      e.title = "对话 " + std::to_string(i) + " about something ordinary";
      e.created_at = "2025-03-01T08:15:42.118+00:00";
      e.updated_at =
          "2025-03-" + std::to_string(10 + i % 18) + "T08:15:" + std::to_string(10 + i % 50) + "+00:00";
      e.is_archived = i % 10 == 0;
      e.is_pinned = i % 97 == 0;
      index.push_back(std::move(e));
    }
    if (!write_global_index(global_index_path(root), index)) std::abort();
    const fs::path file = messages_jsonl_path(root, "big");
    for (int i = 0; i < messages; ++i) {
      StoredMessage m;
      m.id = "m" + std::to_string(i);
      m.conversation_id = "big";
      m.role = i % 2 ? "assistant" : "user";
      m.content =
          nlohmann::json{{"text", "第 " + std::to_string(i) + " 条消息, with some ordinary text in it"}};
      m.created_at = "2025-03-01T08:15:42.118204700+00:00";
      m.schema_version = 2;
      m.sequence = static_cast<std::uint64_t>(i + 1);
      if (!append_json_line(file, m)) std::abort();
    }
  }
  ~Home() { fs::remove_all(root); }
};

Home& small() {
  static Home h(1000, 2000);
  return h;
}
Home& large() {
  static Home h(10000, 20000);
  return h;
}

// As GET /conversations answers: the index read and the list written out as text.
void list(const Home& home) {
  auto text = list_conversation_summaries_text(home.root);
  if (!text) std::abort();
  benchmark::DoNotOptimize(text->data());
}

// As GET /conversations/{id}/messages answers: the messages read and written out as text.
void messages(const Home& home) {
  auto text = tarvo::runtime::conversation_messages_text(home.root, "big");
  if (!text) std::abort();
  benchmark::DoNotOptimize(text->data());
}

void BM_List1k(benchmark::State& state) {
  for (auto _ : state) list(small());
}
void BM_List10k(benchmark::State& state) {
  for (auto _ : state) list(large());
}
void BM_Messages2k(benchmark::State& state) {
  for (auto _ : state) messages(small());
}
void BM_Messages20k(benchmark::State& state) {
  for (auto _ : state) messages(large());
}
BENCHMARK(BM_List1k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages2k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages20k)->Unit(benchmark::kMillisecond);

// The shortest thread CPU time of `rounds` runs: the work is single-threaded, and on a shared machine wall
// time mostly measures the other processes.
template <class F>
double best_cpu_of(F&& f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    best = std::min(best, double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The data homes are written before anything is timed.
  (void)small();
  (void)large();
  benchmark::RunSpecifiedBenchmarks();
  // Each pair in turn, so that the machine's load falls on both sizes.
  double list_small = 1e9, list_large = 1e9, messages_small = 1e9, messages_large = 1e9;
  for (int round = 0; round < 10; ++round) {
    list_small = std::min(list_small, best_cpu_of([] { list(small()); }, 1));
    list_large = std::min(list_large, best_cpu_of([] { list(large()); }, 1));
    messages_small = std::min(messages_small, best_cpu_of([] { messages(small()); }, 1));
    messages_large = std::min(messages_large, best_cpu_of([] { messages(large()); }, 1));
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("list 10000/1000 entries", list_large / list_small, 12);
  verdicts.at_most("messages 20000/2000", messages_large / messages_small, 12);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
