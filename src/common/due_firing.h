#pragma once
// The one rule every edit of a timed item (a schedule, an agenda item, an employee) follows for its next
// fire time. The minute pass claims a fire time up to a minute after it came; an edit in that gap that
// worked the next fire time out again from its own instant would skip the firing for good (a one-shot
// would stay "active" without ever firing, a daily item would move to tomorrow). So an edit that does not
// change when the item fires keeps a stored fire time that is already due, and the pass fires it.
#include <chrono>
#include <optional>

namespace tarvo {

// `stored`: the fire time before the edit; `fresh`: the one worked out at `now` for the edited item;
// `timing_changed`: whether the edit changed what decides when the item fires.
inline std::optional<std::chrono::system_clock::time_point> next_fire_after_edit(
    std::optional<std::chrono::system_clock::time_point> stored,
    std::optional<std::chrono::system_clock::time_point> fresh, bool timing_changed,
    std::chrono::system_clock::time_point now) {
  if (!timing_changed && stored && *stored <= now) return stored;
  return fresh;
}

}  // namespace tarvo
