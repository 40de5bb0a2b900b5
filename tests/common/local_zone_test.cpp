/*
 * Checks the conversion of a wall-clock reading in a zone to an instant, including the hours a
 * clock change skips or repeats, and the lookup of zones by name.
 */
#include "common/local_zone.h"

#include <gtest/gtest.h>

#include "common/time_text.h"

namespace tarvo {
namespace {

using namespace std::chrono;

// The sys_seconds holds what the clock on the wall shows, not yet an instant.
sys_seconds wall(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(LocalZone, WallTimesAcrossTheClockChanges) {
  const auto* berlin = find_time_zone("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  struct Row {
    const char* name;
    sys_seconds wall;
    const char* instant;  // none: the clock skips it
  };
  // Berlin is one hour ahead of UTC in winter, two in summer. On 25 October 02:30 occurs at 00:30
  // and again at 01:30 UTC.
  const Row rows[] = {
      {"Winter", wall(2026, 1, 15, 10, 0), "2026-01-15T09:00:00+00:00"},
      {"Summer", wall(2026, 7, 15, 10, 0), "2026-07-15T08:00:00+00:00"},
      {"SkippedAtSpringForward", wall(2026, 3, 29, 2, 30), nullptr},
      {"TwiceAtFallBackTakesTheEarlier", wall(2026, 10, 25, 2, 30), "2026-10-25T00:30:00+00:00"},
  };
  for (const auto& r : rows) {
    auto at = local_wall_time_instant(r.wall, berlin);
    if (r.instant == nullptr) {
      EXPECT_FALSE(at) << r.name;
      continue;
    }
    ASSERT_TRUE(at) << r.name;
    EXPECT_EQ(format_rfc3339(*at), r.instant) << r.name;
  }
  // Without a zone the wall clock is read as UTC.
  EXPECT_EQ(format_rfc3339(*local_wall_time_instant(wall(2026, 1, 15, 10, 0), nullptr)),
            "2026-01-15T10:00:00+00:00");
  EXPECT_EQ(find_time_zone("No/Such_Zone"), nullptr);
}

}  // namespace
}  // namespace tarvo
