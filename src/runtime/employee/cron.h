#pragma once
// Five-field cron schedules of digital employees ("minute hour day-of-month month day-of-week") and the
// next fire time after an instant, found by walking whole minutes in absolute time and reading each one in
// a time zone: the machine's local zone unless the caller names one (an employee's stored `timezone` text
// plays no part).
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "common/local_zone.h"

namespace date {
class time_zone;
}

namespace tarvo::runtime::employee {

struct CronSchedule {
  std::set<std::uint32_t> minutes;        // 0-59
  std::set<std::uint32_t> hours;          // 0-23
  std::set<std::uint32_t> days_of_month;  // 1-31; all 31 means unrestricted
  std::set<std::uint32_t> months;         // 1-12
  std::set<std::uint32_t> days_of_week;   // 0-6, 0 = Sunday; all 7 means unrestricted
  bool operator==(const CronSchedule&) const = default;
};

// Nothing when the text is not a valid expression (there is no error text: no usable schedule).
std::optional<CronSchedule> parse_cron_expression(std::string_view text);
// One field: "*", "*/S", "A-B", "N" items joined by ","; with `seven_is_sunday` a 7 reads as 0.
std::optional<std::set<std::uint32_t>> parse_cron_field(std::string_view text, std::uint32_t min,
                                                        std::uint32_t max, bool seven_is_sunday);

// How many whole minutes the search inspects at most (366 days).
inline constexpr std::uint32_t kCronSearchMinutes = 527040;

// The first whole minute strictly after `after` whose wall-clock time in `zone` matches, or nothing within
// the search window. A null zone is the machine's local zone. A start inside a repeated hour is read as its
// earlier instant and one inside a skipped hour as the instant the clocks jump to, then the walk goes on in
// absolute time, so a wall-clock minute that is skipped never fires and a repeated one can fire twice.
std::optional<std::chrono::system_clock::time_point> next_cron_fire_at(
    const CronSchedule& schedule, std::chrono::system_clock::time_point after,
    const date::time_zone* zone = nullptr);

// The zone look-ups live in common, beside the other readers of the local zone.

}  // namespace tarvo::runtime::employee
