#pragma once
// What the schedule-search benchmarks share: one expression in the two zones they measure, and the anchor
// they are set against (the same minutes turned into calendar days, with no zone and no matching: the
// cheapest part of one inspection).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <date/date.h>

#include "runtime/employee/cron.h"

namespace tarvo::bench {

struct CronCase {
  std::optional<runtime::employee::CronSchedule> schedule;
  const date::time_zone* shanghai = nullptr;
  const date::time_zone* berlin = nullptr;

  bool ready() const { return schedule && shanghai != nullptr && berlin != nullptr; }
};

inline CronCase cron_case(std::string_view expression) {
  return {runtime::employee::parse_cron_expression(expression), tarvo::find_time_zone("Asia/Shanghai"),
          tarvo::find_time_zone("Europe/Berlin")};
}

inline void walk_calendar_days(std::chrono::system_clock::time_point start, std::uint32_t minutes) {
  unsigned sum = 0;
  auto t = date::floor<std::chrono::minutes>(start);
  for (std::uint32_t i = 0; i < minutes; ++i, t += std::chrono::minutes(1)) {
    const date::year_month_day ymd(date::floor<date::days>(t));
    sum += static_cast<unsigned>(ymd.day());
  }
  benchmark::DoNotOptimize(sum);
}

}  // namespace tarvo::bench
