#pragma once
// When an agenda item is due next: pure UTC arithmetic on its start, rule, skip dates, end condition and
// count. Days are 86400 seconds and weeks 604800; months and years move the UTC calendar date.
#include <cstdint>
#include <optional>

#include "runtime/agenda/agenda_item.h"

namespace tarvo::runtime::agenda {

// Limits that keep a pathological rule from spinning.
inline constexpr int kMaxCalendarSteps = 10000;  // monthly and yearly steps up to `after`
inline constexpr int kMaxYearTries = 10001;      // years tried for a February 29
inline constexpr int kMaxSkipSteps = 10000;      // steps over skip dates

// One step along the series (interval at least 1), or none when it leaves the representable range.
std::optional<UtcTime> advance_by_frequency(UtcTime t, RecurrenceFreq freq, std::uint32_t interval);
// The next planned instant after `after` (a one-shot item also answers `startAt` equal to `after`).
std::optional<UtcTime> compute_next_fire_at(const AgendaItem& item, UtcTime after);
// Whether an edit from `stored` to `edited` leaves when the item fires as it was: an active item stays
// active with the same start, rule and skipped dates.
bool agenda_timing_unchanged(const AgendaItem& stored, const AgendaItem& edited);
// The next fire time of `edited` after an edit at `now` (common/due_firing.h): worked out afresh, except
// that an edit leaving the timing alone keeps a stored fire time that is already due.
std::optional<AgendaTime> next_fire_after_agenda_edit(const AgendaItem& stored, const AgendaItem& edited,
                                                      UtcTime now);

}  // namespace tarvo::runtime::agenda
