/*
 * Checks cron expressions from their text to the next moment they fire. An expression is parsed
 * into a set of allowed values for each field, and the search then looks for the first matching
 * local minute after a given time in a named zone. Start times carry their own UTC offset and
 * results are compared as UTC text, so the zone's rules show up in the difference. The tables
 * cover accepted and rejected syntax, the two day fields, and clock changes.
 */
#include "runtime/employee/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time_text.h"

namespace tarvo::runtime::employee {
namespace {

UtcTime at(std::string_view text) {
  // EXPECT is used because the fatal ASSERT form works only in functions that return void. A bad
  // text is reported and the default time stands in for it.
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : UtcTime{};
}

// The next fire time as UTC text, or "none" (also for an expression that does not parse).
std::string next_text(std::string_view expression, std::string_view after, const char* zone_name) {
  const auto* zone = find_time_zone(zone_name);
  EXPECT_NE(zone, nullptr) << zone_name;
  auto schedule = parse_cron_expression(expression);
  // An expression that does not parse yields "invalid", while "none" means a valid one with no
  // fire time in the search window. The table relies on the difference.
  if (!schedule) return "invalid";
  auto next = next_cron_fire_at(*schedule, at(after), zone);
  return next ? format_rfc3339_z(*next) : "none";
}

TEST(CronSchedule, NextFireTimesInShanghai) {
  struct Case {
    const char* expression;
    const char* after;  // local time at UTC+8
    const char* expected;
  };
  // Local time is 8 hours ahead of the expected UTC text: from 10:07:30 the next quarter hour is
  // 10:15, which is 02:15Z. Seconds are dropped and the result is later than the start, so a start
  // exactly on a matching minute moves on to the next match. The value 4294967296 is 2^32, which
  // would wrap to a valid 0 in 32 bits and has to be refused instead.
  const std::vector<Case> cases = {
      {"*/15 * * * *", "2026-06-01T10:07:30+08:00", "2026-06-01T02:15:00Z"},
      {"*/15 * * * *", "2026-06-01T10:15:00+08:00", "2026-06-01T02:30:00Z"},  // the start never qualifies
      {"* * * * *", "2026-06-01T10:00:30.250+08:00", "2026-06-01T02:01:00Z"},
      {"* * * * *", "2026-06-01T10:00:00+08:00", "2026-06-01T02:01:00Z"},
      {"0 9 * * 1-5", "2026-06-05T10:00:00+08:00", "2026-06-08T01:00:00Z"},   // Friday to Monday, 09:00 local
      {"0 9 1 * 1", "2026-06-02T10:00:00+08:00", "2026-06-08T01:00:00Z"},     // a Monday comes first
      {"0 9 1 * 1", "2026-06-29T10:00:00+08:00", "2026-07-01T01:00:00Z"},     // either day field suffices
      {"0 9 1-31 * 1", "2026-06-29T10:00:00+08:00", "2026-07-06T01:00:00Z"},  // 1-31 is unrestricted
      {"0 0 * * 7", "2026-06-01T10:00:00+08:00", "2026-06-06T16:00:00Z"},     // Sunday 00:00 local
      {"0 0 * * 0-7", "2026-06-01T10:00:00+08:00", "2026-06-06T16:00:00Z"},   // Sundays only
      {"0 0 1 7 *", "2026-06-01T10:00:00+08:00", "2026-06-30T16:00:00Z"},     // 7 is July here
      {"0 0 */7 * *", "2026-06-09T10:00:00+08:00", "2026-06-14T16:00:00Z"},   // the 15th
      {"*/100 * * * *", "2026-06-01T10:00:00+08:00", "2026-06-01T03:00:00Z"},
      {"+5 * * * *", "2026-06-01T10:00:00+08:00", "2026-06-01T02:05:00Z"},
      {"05 * * * *", "2026-06-01T10:06:00+08:00", "2026-06-01T03:05:00Z"},
      {"0,30 * * * *", "2026-06-01T10:00:00+08:00", "2026-06-01T02:30:00Z"},
      {"  */15\t *  * *   *\u3000", "2026-06-01T10:07:30+08:00", "2026-06-01T02:15:00Z"},
      {"0 0 30 2 *", "2026-06-01T10:00:00+08:00", "none"},
      {"0 0 31 4 *", "2026-06-01T10:00:00+08:00", "none"},
      {"0 0 29 2 *", "2027-06-01T10:00:00+08:00", "2028-02-28T16:00:00Z"},  // within 366 days
      {"0 0 29 2 *", "2026-06-01T10:00:00+08:00", "none"},                  // beyond them
      {"0 0 * * 5-7", "2026-06-01T10:00:00+08:00", "invalid"},
      {"*/0 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"*/ * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0,,30 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0, * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {",0 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"-5 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"+ * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"1-10/2 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"5/2 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"5 * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 5 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"60 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 24 * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 0 0 * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 0 * 13 *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 0 * JAN *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 0 ? * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"0 0 L * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"4294967296 * * * *", "2026-06-01T10:00:00+08:00", "invalid"},
      {"", "2026-06-01T10:00:00+08:00", "invalid"},
      {"@daily", "2026-06-01T10:00:00+08:00", "invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_text(c.expression, c.after, "Asia/Shanghai"), c.expected)
        << '"' << c.expression << "\" after " << c.after;
}

TEST(CronSchedule, FieldsHoldTheirValueSets) {
  using V = std::set<std::uint32_t>;
  struct Case {
    const char* field;
    std::uint32_t min, max;
    bool sunday;
    std::optional<V> expected;
  };
  const std::vector<Case> cases = {
      {"*/7", 1, 31, false, V{1, 8, 15, 22, 29}},
      {"*/100", 0, 59, false, V{0}},
      {"7", 0, 6, true, V{0}},
      {"0-7", 0, 6, true, V{0}},
      {"1-3,2,3", 0, 59, false, V{1, 2, 3}},
      {"00007", 0, 59, false, V{7}},
      {"5-7", 0, 6, true, std::nullopt},
      {"7", 0, 6, false, std::nullopt},
      {"3-1", 0, 59, false, std::nullopt},
      {"1-", 0, 59, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_cron_field(c.field, c.min, c.max, c.sunday), c.expected) << c.field;
  auto every = parse_cron_expression("* * * * *");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->days_of_month.size(), 31u);
  // Seven and not eight: Sunday is held once, as 0.
  EXPECT_EQ(every->days_of_week.size(), 7u);
}

TEST(CronSchedule, DaylightSavingChangesInBerlin) {
  struct Case {
    const char* expression;
    const char* after;
    const char* expected;
    const char* why;
  };
  // Berlin is one hour ahead of UTC in winter and two in summer. On the day of the repeated hour
  // 02:30 occurs at 00:30Z and again at 01:30Z, so a start at 02:45+02:00, which is 00:45Z, still
  // finds the second one. The offset in the start text tells which pass is meant.
  const std::vector<Case> cases = {
      // 2026-03-29 02:00 CET jumps to 03:00 CEST: 02:30 does not exist that day.
      {"30 2 * * *", "2026-03-28T04:00:00+01:00", "2026-03-30T00:30:00Z",
       "the spring-forward day is skipped"},
      {"30 3 * * *", "2026-03-28T04:00:00+01:00", "2026-03-29T01:30:00Z", "03:30 CEST the same day"},
      // A start inside the skipped hour begins where the clocks land.
      {"* * * * *", "2026-03-29T00:59:30Z", "2026-03-29T01:00:00Z", "the first minute after the jump"},
      // 2026-10-25 03:00 CEST falls back to 02:00 CET: 02:00-02:59 occurs twice.
      {"*/15 * * * *", "2026-10-25T02:30:00+02:00", "2026-10-25T00:45:00Z", "inside the first pass"},
      {"*/15 * * * *", "2026-10-25T02:30:00+01:00", "2026-10-25T01:45:00Z", "inside the repeated pass"},
      {"30 2 * * *", "2026-10-25T02:45:00+02:00", "2026-10-25T01:30:00Z", "a repeated minute fires again"},
      {"30 2 * * *", "2026-10-25T02:30:00+01:00", "2026-10-26T01:30:00Z", "after its second instant"},
      {"0 9 * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T08:00:00Z", "09:00 CET after the change"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_text(c.expression, c.after, "Europe/Berlin"), c.expected) << c.why;
}

TEST(CronSchedule, ZonesAreLookedUpByName) {
  // An unknown name gives null and not some default zone, so the caller has to check before using
  // the result.
  EXPECT_EQ(find_time_zone("Nowhere/Atlantis"), nullptr);
  EXPECT_NE(find_time_zone("UTC"), nullptr);
  auto schedule = parse_cron_expression("0 9 * * *");
  ASSERT_TRUE(schedule);
  // At 10:00 the 09:00 of that day has passed, so the answer is the next day, with no offset to
  // apply.
  auto utc = next_cron_fire_at(*schedule, at("2026-06-01T10:00:00Z"), find_time_zone("UTC"));
  ASSERT_TRUE(utc);
  EXPECT_EQ(format_rfc3339_z(*utc), "2026-06-02T09:00:00Z");
}

}  // namespace
}  // namespace tarvo::runtime::employee
