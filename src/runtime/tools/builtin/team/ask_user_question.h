#pragma once
// AskUserQuestion: one to four multiple-choice questions for the user. A call runs twice: the first run
// checks the input and asks (an interaction request instead of a result); the replay, with the user's
// answer in its context, turns the answer into the result the model sees. The tool keeps nothing between
// the two runs: everything travels in the request and in the replayed context.
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/tools/builtin/team/team_tool.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::builtin::team {

inline constexpr std::string_view kAskUserQuestionKind = "askUserQuestion";

// The first run: the input checks, then the request with a fresh UUIDv4, the ids of the context, the call
// being executed (the context's current tool call request) and the payload
// {"metadata": ... or null, "questions": [...]}.
tl::expected<PendingUserInteraction, ToolError> ask_user_question_request(
    const nlohmann::json& input, const ToolExecutionContext& context);

// The replay: never fails; the input is not checked again.
ToolResult ask_user_question_replay(const nlohmann::json& input, const nlohmann::json& answer);

class AskUserQuestionTool final : public TeamTool {
 public:
  AskUserQuestionTool() : TeamTool("AskUserQuestion") {}
  // A context that carries an answer is the replay, whatever the input.
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

}  // namespace tarvo::runtime::tools::builtin::team
