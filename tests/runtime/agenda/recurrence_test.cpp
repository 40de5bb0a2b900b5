/*
 * Pins down how the next fire time of an agenda item is found, mostly through a table of items,
 * search instants and expected results. The items come from small builders that set a rule and
 * then adjust the fire count or the skipped instants. Results are compared as text, with "none"
 * standing for no further fire. Separate tests follow a clamped monthly series over several fires
 * and check the limits on intervals and on the number of steps.
 */
#include "runtime/agenda/recurrence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agenda_test_items.h"
#include "common/time_text.h"

namespace {

using namespace tarvo::runtime::agenda;
using tarvo::format_rfc3339_z;
using tarvo::agenda_test::at;

// Starts from a one-shot item, so start_at is the anchor of the series, and adds the rule. The
// last two fields of the rule are left empty.
AgendaItem recurring(RecurrenceFreq freq, std::string_view start, std::uint32_t interval = 1,
                     EndCondition end = EndCondition::never()) {
  AgendaItem item = tarvo::agenda_test::one_shot("agenda-r", "emp-1", start);
  item.rule = RecurrenceRule{freq, interval, end, {}, {}};
  return item;
}

std::string text_of(const std::optional<UtcTime>& t) { return t ? format_rfc3339_z(*t) : "none"; }

struct NextCase {
  const char* name;
  AgendaItem item;
  // For a recurring item the result must lie strictly after this instant, so a search from a fire
  // time gives the following one. A one-shot item also accepts its start when it equals this
  // instant.
  const char* after;
  const char* expected;  // "none" for no fire time
};

// The count stands for fires that have already happened. It ends a rule with a count limit once
// the limit is reached, and ends a one-shot item at 1.
AgendaItem with_count(AgendaItem item, std::uint32_t count) {
  item.occurrence_count = count;
  return item;
}
// A skip removes a fire only when the two instants are equal to the nanosecond; sharing the same
// day is not enough.
AgendaItem with_skips(AgendaItem item, std::vector<const char*> skips) {
  for (const char* s : skips) item.skip_dates.emplace_back(at(s));
  return item;
}

// Monthly steps clamp to the last day of a short month, and the clamped day carries on: January
// 31, 2027 gives February 28, then March 28. Yearly steps do not clamp February 29 but go on by
// the interval until a leap year comes: from 2024 in threes, 2027, 2030 and 2033 are passed over
// and 2036 is the result. An until bound includes its own instant. A skipped fire uses up none of
// the count, so with a limit of 2 and one fire done, skipping May 2 still leaves May 3. An
// interval of 0 works as 1.
const NextCase kNextCases[] = {
    {"OneShotAtAfter", tarvo::agenda_test::one_shot("a"), "2026-05-07T01:00:00Z", "2026-05-07T01:00:00Z"},
    {"OneShotAlreadyFired", with_count(tarvo::agenda_test::one_shot("a"), 1), "2026-05-01T00:00:00Z", "none"},
    {"OneShotPast", tarvo::agenda_test::one_shot("a"), "2026-05-07T01:00:01Z", "none"},
    {"DailyExactlyOnAFire", recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"), "2026-05-03T01:00:00Z",
     "2026-05-04T01:00:00Z"},
    {"DailyOneSecondBefore", recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"), "2026-05-03T00:59:59Z",
     "2026-05-03T01:00:00Z"},
    {"DailyBeforeStart", recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"), "2026-04-01T00:00:00Z",
     "2026-05-01T01:00:00Z"},
    {"DailyStartSkipped",
     with_skips(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"), {"2026-05-01T01:00:00Z"}),
     "2026-04-01T00:00:00Z", "2026-05-02T01:00:00Z"},
    {"DailyTwoSkipsInARow",
     with_skips(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"),
                {"2026-05-03T01:00:00Z", "2026-05-02T01:00:00Z"}),
     "2026-05-01T12:00:00Z", "2026-05-04T01:00:00Z"},
    {"SkipOneSecondOffHasNoEffect",
     with_skips(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z"), {"2026-05-02T01:00:01Z"}),
     "2026-05-01T12:00:00Z", "2026-05-02T01:00:00Z"},
    {"SkipMatchesToTheNanosecond",
     with_skips(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00.000000001Z"), {"2026-05-02T01:00:00Z"}),
     "2026-05-01T12:00:00Z", "2026-05-02T01:00:00.000000001Z"},
    {"IntervalZeroIsOne", recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 0), "2026-05-01T01:00:00Z",
     "2026-05-02T01:00:00Z"},
    {"WeeklyIntervalTwo", recurring(RecurrenceFreq::Weekly, "2026-05-01T01:00:00Z", 2),
     "2026-05-08T01:00:00Z", "2026-05-15T01:00:00Z"},
    {"DailyNeverDriftsAfterYears", recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00.250Z", 3),
     "2031-02-17T07:00:00Z", "2031-02-19T01:00:00.250Z"},
    {"MonthlyNonLeapClamp", recurring(RecurrenceFreq::Monthly, "2027-01-31T09:00:00Z"),
     "2027-01-31T09:00:00Z", "2027-02-28T09:00:00Z"},
    {"MonthlyClampSticks", recurring(RecurrenceFreq::Monthly, "2027-01-31T09:00:00Z"), "2027-02-28T09:00:00Z",
     "2027-03-28T09:00:00Z"},
    {"YearlyLeapDay", recurring(RecurrenceFreq::Yearly, "2024-02-29T08:00:00Z"), "2024-02-29T08:00:00Z",
     "2028-02-29T08:00:00Z"},
    {"YearlyLeapDayIntervalThree", recurring(RecurrenceFreq::Yearly, "2024-02-29T08:00:00Z", 3),
     "2024-02-29T08:00:00Z", "2036-02-29T08:00:00Z"},
    {"CountAllowsTheLast",
     with_count(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 1, EndCondition::count(3)), 2),
     "2026-05-02T12:00:00Z", "2026-05-03T01:00:00Z"},
    {"CountReached",
     with_count(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 1, EndCondition::count(3)), 3),
     "2026-05-02T12:00:00Z", "none"},
    {"SkipsDoNotCount",
     with_skips(
         with_count(recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 1, EndCondition::count(2)), 1),
         {"2026-05-02T01:00:00Z"}),
     "2026-05-01T12:00:00Z", "2026-05-03T01:00:00Z"},
    {"UntilInclusive",
     recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 1,
               EndCondition::until(at("2026-05-02T01:00:00Z"))),
     "2026-05-01T12:00:00Z", "2026-05-02T01:00:00Z"},
    {"UntilOneSecondBefore",
     recurring(RecurrenceFreq::Daily, "2026-05-01T01:00:00Z", 1,
               EndCondition::until(at("2026-05-02T00:59:59Z"))),
     "2026-05-01T12:00:00Z", "none"},
    // About 7000 monthly steps, the most the range of instants holds, stay within the step limit.
    {"MonthlyAcrossTheWholeRange", recurring(RecurrenceFreq::Monthly, "1678-01-15T00:00:00Z"),
     "2262-01-01T00:00:00Z", "2262-01-15T00:00:00Z"},
    {"MonthlyPastTheRangeGivesNone", recurring(RecurrenceFreq::Monthly, "1678-01-31T00:00:00Z"),
     "2262-04-11T00:00:00Z", "none"},
    {"DailyOverflowGivesNone", recurring(RecurrenceFreq::Daily, "2026-05-01T00:00:00Z", 4294967295u),
     "2026-05-01T00:00:00Z", "none"},
};

TEST(AgendaRecurrence, NextFireTimeTable) {
  for (const NextCase& c : kNextCases) {
    SCOPED_TRACE(c.name);
    // An instant that cannot be represented must come back as "none", not as a wrapped date. The
    // last row checks this with a daily interval of 4294967295 days.
    EXPECT_EQ(text_of(compute_next_fire_at(c.item, at(c.after))), c.expected);
  }
}

TEST(AgendaRecurrence, MonthlyFromJanuary31OfALeapYearStaysClamped) {
  // 2028 is a leap year, so the clamp goes to the 29th, where the table's 2027 rows go to the
  // 28th.
  AgendaItem item = recurring(RecurrenceFreq::Monthly, "2028-01-31T09:00:00Z");
  std::vector<std::string> fires;
  // Lies before the start, so the first result is the start itself.
  UtcTime after = at("2028-01-01T00:00:00Z");
  for (int i = 0; i < 4; ++i) {
    auto next = compute_next_fire_at(item, after);
    ASSERT_TRUE(next);
    fires.push_back(format_rfc3339_z(*next));
    // Only the search instant moves on; the item keeps its January 31 start. Each call therefore
    // has to reach the 29th by stepping from one fire to the next. Adding whole months to the
    // start would give March 31.
    after = *next;
  }
  EXPECT_EQ(fires, (std::vector<std::string>{"2028-01-31T09:00:00Z", "2028-02-29T09:00:00Z",
                                             "2028-03-29T09:00:00Z", "2028-04-29T09:00:00Z"}));
}

TEST(AgendaRecurrence, StepLimits) {
  // Monthly and yearly refuse intervals past the signed 32-bit range; a February 29 whose next leap year in
  // steps of 100 (2100, 2200 and 2300 are none) lies past the range of instants gives none.
  EXPECT_FALSE(advance_by_frequency(at("2026-01-01T00:00:00Z"), RecurrenceFreq::Monthly, 2147483648u));
  EXPECT_FALSE(advance_by_frequency(at("2026-01-01T00:00:00Z"), RecurrenceFreq::Yearly, 2147483648u));
  EXPECT_EQ(text_of(advance_by_frequency(at("2000-02-29T00:00:00Z"), RecurrenceFreq::Yearly, 100)), "none");
  // 2028 plus 4 is itself a leap year, so a single step is enough and the day is kept.
  EXPECT_EQ(text_of(advance_by_frequency(at("2028-02-29T00:00:00Z"), RecurrenceFreq::Yearly, 4)),
            "2032-02-29T00:00:00Z");

  // 10000 skip steps are taken; needing the 10001st gives none.
  AgendaItem item = recurring(RecurrenceFreq::Daily, "2026-01-01T00:00:00Z");
  // Skips the start and the 9999 days after it, so the first free day is the start plus 10000
  // days, exactly 10000 steps away.
  for (int d = 0; d < 10000; ++d)
    item.skip_dates.emplace_back(at("2026-01-01T00:00:00Z") + std::chrono::days(d));
  // The search instant lies before the start, so no steps are spent on reaching it and the whole
  // allowance goes to the skips.
  auto last = compute_next_fire_at(item, at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(text_of(last), format_rfc3339_z(at("2026-01-01T00:00:00Z") + std::chrono::days(10000)));
  // Blocks the last day within reach. The day after it is free and the rule has no end, so the
  // empty result comes from the step limit alone.
  item.skip_dates.emplace_back(at("2026-01-01T00:00:00Z") + std::chrono::days(10000));
  EXPECT_FALSE(compute_next_fire_at(item, at("2025-01-01T00:00:00Z")));
}

}  // namespace
