// The scheduler's catch-up count after a month off: an employee on "* * * * *" whose stored next run lies
// 30 days back has 43,200 missed fire times, counted one by one through the schedule. Target: the count
// under 0.06 s (about twice what it takes). Beside it, as an anchor measured in the same run, the same minutes turned into calendar
// days with no zone and no matching.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "cron_bench_support.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/runner.h"

namespace {

using tarvo::runtime::employee::count_missed_fire_times;
using tarvo::runtime::employee::CronSchedule;

constexpr std::uint32_t kMissed = 30 * 24 * 60;
const auto kFirst = std::chrono::system_clock::time_point(std::chrono::seconds(1780000020 / 60 * 60));
const auto kPass = kFirst + std::chrono::minutes(kMissed - 1) + std::chrono::seconds(20);

void count_month(const CronSchedule& schedule, const date::time_zone* zone) {
  const auto count = count_missed_fire_times(schedule, kFirst, kPass, zone);
  if (count != kMissed) std::abort();
  benchmark::DoNotOptimize(count);
}

void BM_CatchUpMonthShanghai(benchmark::State& state) {
  const auto c = tarvo::bench::cron_case("* * * * *");
  if (!c.ready()) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) count_month(*c.schedule, c.shanghai);
}
BENCHMARK(BM_CatchUpMonthShanghai)->Unit(benchmark::kMillisecond);

void BM_CatchUpMonthBerlin(benchmark::State& state) {
  const auto c = tarvo::bench::cron_case("* * * * *");
  if (!c.ready()) return state.SkipWithError("no schedule or zone");
  for (auto _ : state) count_month(*c.schedule, c.berlin);
}
BENCHMARK(BM_CatchUpMonthBerlin)->Unit(benchmark::kMillisecond);

void BM_CalendarDaysAnchor(benchmark::State& state) {
  for (auto _ : state) tarvo::bench::walk_calendar_days(kFirst, kMissed);
}
BENCHMARK(BM_CalendarDaysAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const auto c = tarvo::bench::cron_case("* * * * *");
  tarvo::bench::Verdicts verdicts;
  if (!c.ready()) {
    verdicts.require("schedule and zones available", false);
    return verdicts.exit_code();
  }
  auto shanghai_count = [&] { count_month(*c.schedule, c.shanghai); };
  auto berlin_count = [&] { count_month(*c.schedule, c.berlin); };
  auto anchor = [] { tarvo::bench::walk_calendar_days(kFirst, kMissed); };
  const auto [count_s, anchor_s] = tarvo::bench::interleaved_best(shanghai_count, anchor, 7);
  const double berlin_s = tarvo::bench::best_of(berlin_count, 7);
  std::printf(
      "43,200 missed minutes: Asia/Shanghai %.1f ms, Europe/Berlin %.1f ms, calendar-day anchor %.2f ms "
      "(%.1fx)\n",
      count_s * 1e3, berlin_s * 1e3, anchor_s * 1e3, count_s / anchor_s);
  verdicts.at_most("catch-up count of 43,200 minutes, s (Asia/Shanghai)", count_s, 0.06);
  verdicts.at_most("catch-up count of 43,200 minutes, s (Europe/Berlin)", berlin_s, 0.06);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
