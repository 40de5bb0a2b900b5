/*
 * Runs in two passes told apart by whether the context carries an answer. Without one, the input
 * is checked and packed into a pending interaction that leaves `call` as an error value, so the
 * asking pass never yields a normal result. With one, the answer is merged with the original
 * questions into the text and data of a successful result.
 */
#include "runtime/tools/builtin/team/ask_user_question.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "common/uuid.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

ToolError invalid(std::string message) {
  return ToolError{tool_error::InputValidation{"AskUserQuestion", std::move(message)}};
}

}  // namespace

tl::expected<PendingUserInteraction, ToolError> ask_user_question_request(
    const nlohmann::json& input, const ToolExecutionContext& context) {
  if (!input.is_object() || !input.contains("questions"))
    return tl::unexpected(invalid("missing 'questions' field"));
  const nlohmann::json& questions = input["questions"];
  // Anything but an array counts as 0 items, so a lone question object fails with "got 0".
  const std::size_t count = questions.is_array() ? questions.size() : 0;
  if (count < 1 || count > 4)
    return tl::unexpected(invalid("questions must have 1-4 items, got " + std::to_string(count)));
  // The interaction has to carry the call it interrupts, so a context without one is refused
  // before an id is created.
  if (!context.current_tool_call_request)
    return tl::unexpected(execution_failed("AskUserQuestion: missing current_tool_call_request in context"));
  PendingUserInteraction request;
  request.interaction_id = new_uuid_v4_text();
  request.kind = std::string(kAskUserQuestionKind);
  // Stays null when the input has no metadata, so the payload has the key either way.
  nlohmann::json metadata(nullptr);
  if (auto it = input.find("metadata"); it != input.end()) metadata = *it;
  request.payload = nlohmann::json{{"metadata", std::move(metadata)}, {"questions", questions}};
  request.conversation_id = context.conversation_id;
  request.run_id = context.run_id;
  request.tool_call_id = context.tool_call_id;
  request.tool_name = "AskUserQuestion";
  request.tool_call = context.current_tool_call_request;
  return request;
}

ToolResult ask_user_question_replay(const nlohmann::json& input, const nlohmann::json& answer) {
  nlohmann::json questions = nlohmann::json::array();
  if (input.is_object() && input.contains("questions")) questions = input["questions"];
  nlohmann::json answers = nlohmann::json::object();
  // Kept apart from an empty value so that the key appears in the data only when the answer had
  // it.
  std::optional<nlohmann::json> annotations;
  if (answer.is_object()) {
    if (auto it = answer.find("answers"); it != answer.end()) answers = *it;
    if (auto it = answer.find("annotations"); it != answer.end()) annotations = *it;
  }
  nlohmann::json data{{"answers", answers}, {"questions", questions}};
  if (annotations) data["annotations"] = *annotations;

  std::string list;
  // Answers of another type leave the list empty but still go into the data as they came.
  if (answers.is_object()) {
    // nlohmann::json keeps members in ascending byte order.
    for (auto it = answers.begin(); it != answers.end(); ++it) {
      if (!list.empty()) list += ", ";
      // Values are written as JSON, so {"Color": "red"} gives "Color"="red" with the quotes. The
      // replace handler substitutes invalid UTF-8, where the default one would throw.
      list +=
          "\"" + it.key() + "\"=" + it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return tool_result_ok(
      "AskUserQuestion",
      "User has answered your questions: " + list + ". You can now continue with the user's answers in mind.",
      std::move(data));
}

async::Task<ToolCallResult> AskUserQuestionTool::call(nlohmann::json input,
                                                      ToolExecutionContext context) const {
  // Tested before any input check, so a replay cannot end in a validation error or ask again.
  if (context.interaction_answer) co_return ask_user_question_replay(input, *context.interaction_answer);
  auto request = ask_user_question_request(input, context);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  auto shared = std::make_shared<const PendingUserInteraction>(std::move(*request));
  co_return tl::unexpected(ToolError{tool_error::UserInteractionRequired{std::move(shared)}});
}

}  // namespace tarvo::runtime::tools::builtin::team
