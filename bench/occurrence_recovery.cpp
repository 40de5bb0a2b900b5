// Recovering 50 stale schedule firings, each from a conversation of 200 messages whose last one is the
// final answer, as the occurrence listing does while it holds the active-run table's lock. Target: the
// whole recovery (the time the lock is held) under 100 ms, and within 1.5x of the anchor, reading the 50
// conversations whole.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda_bench_support.h"
#include "bench_support.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agent/team_view.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "web_api/schedules/schedule_recovery.h"

namespace {

namespace fs = std::filesystem;
namespace agenda = tarvo::runtime::agenda;
namespace file_store = tarvo::storage::file_store;

constexpr int kStale = 50;
constexpr int kMessages = 200;

struct Setup {
  fs::path root;
  fs::path store_root;
  agenda::AgendaStore agenda;
  std::vector<agenda::Occurrence> running;
};

Setup make_setup() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-recovery-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  const fs::path root = tmpl;
  Setup s{root, root / "store", agenda::agenda_store_at(root / "user"), {}};
  auto store = file_store::FileStore::open(s.store_root);
  if (!store) std::abort();
  const auto now = std::chrono::system_clock::now();
  // The store logs firings (and their recovered ends) of an item it holds only, as the program creates the
  // item before it fires.
  const auto item = tarvo::bench::daily_agenda_item(now - std::chrono::hours(1));
  if (!agenda::insert_agenda_item(s.agenda, item)) std::abort();
  for (int c = 0; c < kStale; ++c) {
    const std::string conversation = "conv-" + std::to_string(c);
    if (!(*store)->ensure_conversation(conversation, "t")) std::abort();
    for (int m = 0; m < kMessages; ++m) {
      file_store::StoredMessage message;
      message.id = conversation + "-m" + std::to_string(m);
      message.conversation_id = conversation;
      const bool last = m == kMessages - 1;
      message.role = m % 2 == 0 && !last ? "user" : "assistant";
      message.content = {{"text", std::string(400, 'x') + " " + std::to_string(m)}};
      message.created_at = "2026-12-29T01:00:00Z";
      if (!last && message.role == "assistant") message.tool_calls = std::vector<nlohmann::json>{{{"id", "t"}}};
      if (!(*store)->append_message(message)) std::abort();
    }
    agenda::Occurrence o;
    o.id = "occ-" + std::to_string(c);
    o.agenda_item_id = "agenda-bench";
    o.fired_at = now - std::chrono::minutes(c);
    o.planned_fire_at = o.fired_at;
    o.started_at = o.fired_at;
    o.conversation_id = conversation;
    o.session_id = conversation;
    o.run_id = "run-" + std::to_string(c);
    if (!agenda::append_agenda_occurrence(s.agenda, o)) std::abort();
    s.running.push_back(o);
  }
  return s;
}

void BM_RecoveryUnderTheRunTableLock(benchmark::State& state) {
  Setup s = make_setup();
  std::size_t recovered = 0;
  // Every firing began in this process (none before its start): only the answered ones settle.
  auto recovery = [&] {
    auto listed = tarvo::web_api::recover_stale_occurrences(s.running, {}, s.agenda, s.store_root, agenda::UtcTime{});
    recovered = 0;
    for (const auto& o : listed) recovered += o.status == agenda::OccurrenceStatus::Succeeded;
  };
  auto reading = [&] {
    for (const auto& o : s.running)
      if (!tarvo::runtime::agent::load_conversation_messages_json(s.store_root, o.conversation_id)) std::abort();
  };
  double best_recovery = 1e9, best_reading = 1e9;
  for (auto _ : state) {
    best_recovery = std::min(best_recovery, tarvo::bench::seconds_of(recovery));
    best_reading = std::min(best_reading, tarvo::bench::seconds_of(reading));
  }
  state.counters["recovery_ms"] = best_recovery * 1e3;
  state.counters["reading_ms"] = best_reading * 1e3;
  tarvo::bench::verdicts().require("50 stale occurrences recovered", recovered == kStale);
  tarvo::bench::verdicts().at_most("run table lock held recovering 50 stale occurrences of 200 messages (ms)",
                                   best_recovery * 1e3, 100.0);
  tarvo::bench::verdicts().at_most("recovery/reading the 50 conversations", best_recovery / best_reading, 1.5);
  fs::remove_all(s.root);
}
BENCHMARK(BM_RecoveryUnderTheRunTableLock)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
