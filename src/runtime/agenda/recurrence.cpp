#include "runtime/agenda/recurrence.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "common/due_firing.h"

namespace tarvo::runtime::agenda {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using Rep = UtcTime::duration::rep;
__extension__ typedef __int128 I128;  // room for products of large intervals before the range check

constexpr I128 kSecondNs = 1'000'000'000;
constexpr I128 kDayNs = 86400 * kSecondNs;

// Nanoseconds since the epoch as a time point, or none outside the representable range.
std::optional<UtcTime> from_ns(I128 ns) {
  if (ns < static_cast<I128>(std::numeric_limits<Rep>::min()) ||
      ns > static_cast<I128>(std::numeric_limits<Rep>::max()))
    return std::nullopt;
  return UtcTime(UtcTime::duration(static_cast<Rep>(ns)));
}

I128 to_ns(UtcTime t) {
  return static_cast<I128>(std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count());
}

// Whole days since the epoch (floored) and the time of day.
struct Split {
  I128 day;
  I128 tod_ns;
};
Split split(UtcTime t) {
  I128 ns = to_ns(t);
  I128 day = ns / kDayNs;
  I128 tod = ns % kDayNs;
  if (tod < 0) {
    tod += kDayNs;
    --day;
  }
  return {day, tod};
}

// Days since the epoch of a proleptic Gregorian date (valid for any year in 64 bits).
I128 days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<I128>(era) * 146097 + static_cast<I128>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
Civil civil_from_days(I128 z128) {
  auto z = static_cast<std::int64_t>(z128) + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_length(std::int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLengths[m - 1];
}

// Years far past the representable range of instants: a step landing there gives none.
constexpr std::int64_t kYearLimit = 1'000'000;

std::optional<UtcTime> at_date(std::int64_t y, unsigned m, unsigned d, I128 tod) {
  if (y > kYearLimit || y < -kYearLimit) return std::nullopt;
  return from_ns(days_from_civil(y, m, d) * kDayNs + tod);
}

// The skip dates sorted once, so a long run of skipped instants costs a search per step.
std::vector<UtcTime> sorted_skips(const AgendaItem& item) {
  std::vector<UtcTime> out(item.skip_dates.begin(), item.skip_dates.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<UtcTime> advance_by_frequency(UtcTime t, RecurrenceFreq freq, std::uint32_t interval) {
  const I128 k = interval;
  switch (freq) {
    case RecurrenceFreq::Daily:
      return from_ns(to_ns(t) + k * kDayNs);
    case RecurrenceFreq::Weekly:
      return from_ns(to_ns(t) + k * 7 * kDayNs);
    case RecurrenceFreq::Monthly: {
      if (interval > 2147483647u) return std::nullopt;
      const Split s = split(t);
      const Civil c = civil_from_days(s.day);
      const std::int64_t months = 12 * c.year + (c.month - 1) + static_cast<std::int64_t>(interval);
      std::int64_t y = months / 12;
      std::int64_t mi = months % 12;
      if (mi < 0) {
        mi += 12;
        --y;
      }
      const auto m = static_cast<unsigned>(mi + 1);
      return at_date(y, m, std::min(c.day, month_length(y, m)), s.tod_ns);
    }
    case RecurrenceFreq::Yearly: {
      if (interval > 2147483647u) return std::nullopt;
      const Split s = split(t);
      const Civil c = civil_from_days(s.day);
      for (int i = 1; i <= kMaxYearTries; ++i) {
        const std::int64_t y = c.year + static_cast<std::int64_t>(interval) * i;
        if (y > kYearLimit) return std::nullopt;
        if (c.day <= month_length(y, c.month)) return at_date(y, c.month, c.day, s.tod_ns);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<UtcTime> compute_next_fire_at(const AgendaItem& item, UtcTime after) {
  const UtcTime start = item.start_at.value;
  if (!item.rule) {
    if (item.occurrence_count > 0) return std::nullopt;
    if (start >= after) return start;
    return std::nullopt;
  }
  const RecurrenceRule& rule = *item.rule;
  const std::uint32_t k = rule.interval == 0 ? 1 : rule.interval;
  const bool fixed = rule.freq == RecurrenceFreq::Daily || rule.freq == RecurrenceFreq::Weekly;
  const I128 step_days = rule.freq == RecurrenceFreq::Weekly ? static_cast<I128>(k) * 7 : k;

  std::optional<UtcTime> candidate;
  if (after < start) {
    candidate = start;
  } else if (fixed) {
    // Whole elapsed seconds (truncated), then whole days: the series never drifts from startAt.
    const I128 elapsed_s = (to_ns(after) - to_ns(start)) / kSecondNs;
    const I128 d = elapsed_s / 86400;
    candidate = from_ns(to_ns(start) + (d / step_days + 1) * step_days * kDayNs);
  } else {
    candidate = start;
    int steps = 0;
    while (*candidate <= after) {
      if (steps == kMaxCalendarSteps) return std::nullopt;
      candidate = advance_by_frequency(*candidate, rule.freq, k);
      if (!candidate) return std::nullopt;
      ++steps;
    }
  }
  if (!candidate) return std::nullopt;

  const std::vector<UtcTime> skips = sorted_skips(item);
  int skip_steps = 0;
  while (std::binary_search(skips.begin(), skips.end(), *candidate)) {
    if (skip_steps == kMaxSkipSteps) return std::nullopt;
    candidate = advance_by_frequency(*candidate, rule.freq, k);
    if (!candidate) return std::nullopt;
    ++skip_steps;
  }

  switch (rule.end_condition.kind) {
    case EndConditionKind::Never:
      return candidate;
    case EndConditionKind::Count:
      if (static_cast<std::uint64_t>(item.occurrence_count) + 1 <= rule.end_condition.n) return candidate;
      return std::nullopt;
    case EndConditionKind::Until:
      if (*candidate <= rule.end_condition.at.value) return candidate;
      return std::nullopt;
  }
  return std::nullopt;
}

bool agenda_fires_at(const AgendaItem& item, UtcTime at) {
  if (at == UtcTime::min()) return false;  // no stored fire time lies there
  // The first instant after the one just before `at` is `at` exactly when the series holds it.
  return compute_next_fire_at(item, at - UtcTime::duration(1)) == at;
}

std::optional<UtcTime> due_firing_before_edit(const AgendaItem& stored, UtcTime now) {
  if (stored.pending_due.at && stored.pending_due.at->value <= now) return stored.pending_due.at->value;
  // Only a firing of an active item was due: a paused or cancelled item's stored time fires nothing.
  if (stored.status == AgendaStatus::Active && stored.next_fire_at && stored.next_fire_at->value <= now)
    return stored.next_fire_at->value;
  return std::nullopt;
}

std::optional<AgendaTime> next_fire_after_agenda_edit(const AgendaItem& stored, const AgendaItem& edited,
                                                      UtcTime now) {
  // Judged by where the edit leaves the item, against the instant that was due before the gap's first
  // edit: only an item that ends active fires, so a pause drops the firing and a resume brings it back.
  auto next = next_fire_after_edit(
      due_firing_before_edit(stored, now), compute_next_fire_at(edited, now),
      [&](UtcTime at) { return edited.status == AgendaStatus::Active && agenda_fires_at(edited, at); }, now);
  if (!next) return std::nullopt;
  return AgendaTime(*next);
}

void set_next_fire_after_agenda_edit(const AgendaItem& stored, AgendaItem& edited, UtcTime now) {
  const auto due = due_firing_before_edit(stored, now);
  edited.next_fire_at = next_fire_after_agenda_edit(stored, edited, now);
  edited.pending_due.at.reset();
  if (due && edited.next_fire_at != AgendaTime(*due)) edited.pending_due.at = AgendaTime(*due);
}

}  // namespace tarvo::runtime::agenda
