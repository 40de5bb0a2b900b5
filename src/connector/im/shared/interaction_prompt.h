#pragma once
// The plain chat text of a pending permission request or ask-user question, laid out the same on every IM
// platform: the channel glue sends it as an ordinary message and the user answers in words.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::connector::im::shared {

// "permission:ask" always gives a text (with defaults for what the payload lacks); "interaction:required"
// gives one for an ask-user question with at least one question; every other event gives none.
std::optional<std::string> render_interaction_prompt_text(std::string_view event_name,
                                                          const nlohmann::json& payload);

}  // namespace tarvo::connector::im::shared
