// The worst case of an employee's schedule search: "0 0 30 2 *" never fires, so the walk inspects all
// 527,040 minutes of its window. Target: under 5 ns per inspected minute (about twice what it takes). Beside it, as an anchor measured
// in the same run, the same number of minutes turned into calendar days with no zone and no matching.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "cron_bench_support.h"
#include "runtime/employee/cron.h"

namespace {

using tarvo::runtime::employee::CronSchedule;
using tarvo::runtime::employee::kCronSearchMinutes;
using tarvo::runtime::employee::next_cron_fire_at;

const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1780000000));

void search_never(const CronSchedule& schedule, const date::time_zone* zone) {
  auto next = next_cron_fire_at(schedule, kStart, zone);
  if (next) std::abort();  // the 30th of February never comes
  benchmark::DoNotOptimize(next);
}

void BM_NeverFiresShanghai(benchmark::State& state) {
  const auto c = tarvo::bench::cron_case("0 0 30 2 *");
  if (!c.ready()) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) search_never(*c.schedule, c.shanghai);
  state.counters["ns_per_candidate"] =
      benchmark::Counter(static_cast<double>(kCronSearchMinutes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NeverFiresShanghai)->Unit(benchmark::kMillisecond);

void BM_NeverFiresBerlin(benchmark::State& state) {
  const auto c = tarvo::bench::cron_case("0 0 30 2 *");
  if (!c.ready()) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) search_never(*c.schedule, c.berlin);
}
BENCHMARK(BM_NeverFiresBerlin)->Unit(benchmark::kMillisecond);

void BM_CalendarDaysAnchor(benchmark::State& state) {
  for (auto _ : state) tarvo::bench::walk_calendar_days(kStart, kCronSearchMinutes);
}
BENCHMARK(BM_CalendarDaysAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto c = tarvo::bench::cron_case("0 0 30 2 *");
  tarvo::bench::Verdicts verdicts;
  if (!c.ready()) {
    verdicts.require("schedule and zones available", false);
    return verdicts.exit_code();
  }
  auto shanghai_search = [&] { search_never(*c.schedule, c.shanghai); };
  auto berlin_search = [&] { search_never(*c.schedule, c.berlin); };
  auto anchor = [] { tarvo::bench::walk_calendar_days(kStart, kCronSearchMinutes); };
  const double per_minute = 1e9 / kCronSearchMinutes;
  const auto [search_s, anchor_s] = tarvo::bench::interleaved_best(shanghai_search, anchor, 7);
  const double berlin_s = tarvo::bench::best_of(berlin_search, 7);
  std::printf(
      "per candidate: Asia/Shanghai %.1f ns, Europe/Berlin %.1f ns, calendar-day anchor %.1f ns (%.1fx)\n",
      search_s * per_minute, berlin_s * per_minute, anchor_s * per_minute, search_s / anchor_s);
  verdicts.at_most("\"0 0 30 2 *\" search, ns per candidate (Asia/Shanghai)", search_s * per_minute, 5);
  verdicts.at_most("\"0 0 30 2 *\" search, ns per candidate (Europe/Berlin)", berlin_s * per_minute, 5);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
