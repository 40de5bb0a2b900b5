#pragma once
// AskUserQuestion: one to four multiple-choice questions for the user. A call runs twice: the first run
// checks the input and asks (an interaction request instead of a result); the replay, with the user's
// answer, turns the answer into the result the model sees.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::team {

inline constexpr std::string_view kAskUserQuestionKind = "askUserQuestion";

// What the first run hands to the interaction control plane.
struct AskUserQuestionRequest {
  std::string interaction_id;  // a fresh UUIDv4 per first run
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name = "AskUserQuestion";
  nlohmann::json tool_call;  // the call being executed, replayed once answered
  nlohmann::json payload;    // {"metadata": ... or null, "questions": [...]}
};

// The first run: the input checks, then the request. `current_tool_call` is the call being executed.
tl::expected<AskUserQuestionRequest, ToolError> ask_user_question_request(const nlohmann::json& input,
                                                                          const std::string& conversation_id,
                                                                          const std::string& run_id,
                                                                          const std::string& tool_call_id,
                                                                          const std::optional<nlohmann::json>& current_tool_call);

// The replay: never fails; the input is not checked again.
ToolResult ask_user_question_replay(const nlohmann::json& input, const nlohmann::json& answer);

}  // namespace tarvo::runtime::tools::team
