#pragma once
// The one rule every edit of a timed item (a schedule, an agenda item, an employee) follows for its next
// fire time. The minute pass claims a fire time up to a minute after it came; an edit in that gap that
// worked the next fire time out again from its own instant would skip the firing for good (a one-shot
// would stay "active" without ever firing, a daily item would move to tomorrow). So an edited item that
// still fires at a stored fire time that is already due keeps it, and the pass fires it. Whether it still
// fires there is asked of the instants the edited item gives, never of its text: a longer count, a later
// end, a skipped tomorrow or `*/1` for `*` keep the firing; a skip of that very instant or an end before
// it drop it, as the user asked.
#include <chrono>
#include <optional>

namespace tarvo {

// `stored`: the fire time before the edit; `fresh`: the one worked out at `now` for the edited item;
// `still_fires_at_stored`: whether the edited item fires at `stored` (asked only when it is due).
template <class StillFires>
std::optional<std::chrono::system_clock::time_point> next_fire_after_edit(
    std::optional<std::chrono::system_clock::time_point> stored,
    std::optional<std::chrono::system_clock::time_point> fresh, StillFires still_fires_at_stored,
    std::chrono::system_clock::time_point now) {
  if (stored && *stored <= now && still_fires_at_stored(*stored)) return stored;
  return fresh;
}

}  // namespace tarvo
