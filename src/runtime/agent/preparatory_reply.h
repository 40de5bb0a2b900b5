#pragma once
// Whether a teammate's assistant text carries a deliverable or only announces one.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::runtime::agent {

// "empty", "preparatory" or "too_short" when the text carries no deliverable; none otherwise.
std::optional<std::string> classify_preparatory_reply(std::string_view text);

inline constexpr int kMaxDeliverableNudges = 2;

// The reminder that asks a teammate for the real answer instead of a non-deliverable reply, naming whom it
// is for. `reason` is one of the three texts classify_preparatory_reply gives.
std::string deliverable_reply_nudge(std::string_view reason, std::string_view target);

}  // namespace tarvo::runtime::agent
