// A path lookup in the full versioned table (172 paths plus their preflights) against one in a table of 10
// of the same routes, both mounted under /api/v1. Target: the full table costs at most 2x the small one
// (each segment is one ordered-map step, so the table's size barely shows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/async/task.h"
#include "net/router.h"
#include "web_api/http/v1_router.h"

namespace {

using tarvo::net::Router;
using tarvo::web_api::V1Method;
using tarvo::web_api::V1Router;

// Paths that both tables hold, from one to six segments below the prefix, literals and parameters mixed.
const std::vector<std::string> kLookups = {
    "/api/v1/conversations",
    "/api/v1/conversations/archived",
    "/api/v1/conversations/c-1/messages",
    "/api/v1/conversations/c-1/files/f-2/download",
    "/api/v1/channels/telegram/enabled",
    "/api/v1/skills/s-1",
    "/api/v1/runs/r-1/cancel",
    "/api/v1/cloud-storage/items/page",
    "/api/v1/previews/cap/dir/file.png",
    "/api/v1/conversations/c-1/team/teammates/a-1/transcript",
};

Router mounted(const V1Router& table) {
  auto inner = table.with_state(nullptr);
  if (!inner) std::abort();
  Router outer;
  if (!outer.nest("/api/v1", *inner)) std::abort();
  return outer;
}

Router full_router() {
  auto table = tarvo::web_api::build_v1_router(tarvo::web_api::WebAccessSettings{}, nullptr, false);
  if (!table) std::abort();
  return mounted(*table);
}

Router small_router() {
  const char* patterns[] = {
      "/conversations",
      "/conversations/archived",
      "/conversations/{conversation_id}/messages",
      "/conversations/{conversation_id}/files/{file_id}/download",
      "/channels/{platform}/enabled",
      "/skills/{skill_id}",
      "/runs/{run_id}/cancel",
      "/cloud-storage/items/page",
      "/previews/{capability}/{*path}",
      "/conversations/{conversation_id}/team/teammates/{agent_id}/transcript",
  };
  V1Router table;
  for (const char* p : patterns)
    if (!table.route(p, {V1Method{"GET", "get", tarvo::web_api::v1_not_implemented}})) std::abort();
  return mounted(table);
}

void lookups(benchmark::State& state, const Router& router) {
  for (auto _ : state) {
    for (const auto& path : kLookups) benchmark::DoNotOptimize(router.match(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kLookups.size()));
}

void BM_FullTable(benchmark::State& state) {
  static const Router router = full_router();
  lookups(state, router);
}
void BM_TenRoutes(benchmark::State& state) {
  static const Router router = small_router();
  lookups(state, router);
}
BENCHMARK(BM_FullTable);
BENCHMARK(BM_TenRoutes);

double seconds_per_round(const Router& router) {
  constexpr int kRounds = 20000;
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i)
    for (const auto& path : kLookups) found += router.match(path).has_value();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (found != kRounds * kLookups.size()) std::abort();
  return seconds / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const Router full = full_router();
  const Router small = small_router();
  // Alternate the two, so neither has the machine to itself.
  double full_total = 0, small_total = 0;
  for (int i = 0; i < 5; ++i) {
    full_total += seconds_per_round(full);
    small_total += seconds_per_round(small);
  }
  tarvo::bench::Verdicts verdicts;
  verdicts.at_most("v1 route lookup full table/10 routes", full_total / small_total, 2.0);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
