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
// Whether `at` is one of the item's planned instants (not skipped, not past its end, within its count).
bool agenda_fires_at(const AgendaItem& item, UtcTime at);
// The next fire time of `edited` after an edit at `now` (common/due_firing.h): worked out afresh, except
// that a stored fire time that is already due is kept while the edited item, still active, fires at it.
std::optional<AgendaTime> next_fire_after_agenda_edit(const AgendaItem& stored, const AgendaItem& edited,
                                                      UtcTime now);
// The due instant an edit of `stored` at `now` is judged against: the one pending since the first edit of
// the gap, else a stored fire time of an active item that has come; none before the fire time.
std::optional<UtcTime> due_firing_before_edit(const AgendaItem& stored, UtcTime now);
// Sets `edited`'s next fire time after an edit of `stored` at `now`: the due instant (above) when the edited
// item, active, fires there, else its own next fire time from `now`; a due instant the edit moved off stays
// pending on `edited`, for the edits after it in the same gap.
void set_next_fire_after_agenda_edit(const AgendaItem& stored, AgendaItem& edited, UtcTime now);

}  // namespace tarvo::runtime::agenda
