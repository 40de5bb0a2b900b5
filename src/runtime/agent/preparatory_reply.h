#pragma once
// Whether a teammate's assistant text carries a deliverable or only announces one.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::runtime::agent {

// "empty", "preparatory" or "too_short" when the text carries no deliverable; none otherwise.
std::optional<std::string> classify_preparatory_reply(std::string_view text);

}  // namespace tarvo::runtime::agent
