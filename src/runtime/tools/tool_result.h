#pragma once
// What one tool call answers: a ToolResult (success, whatever its is_error) or a ToolError. Failures are
// values; the dispatcher turns every ToolError into a failed outcome with its category.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/result.h"
#include "runtime/tools/permission_result.h"
#include "runtime/tools/runtime_tool_call.h"
#include "runtime/tools/saved_output_file.h"

namespace tarvo::runtime::tools {

// The file a call generated and registered among the conversation's files (ImageTask only).
struct ToolResultMedia {
  std::string file_id;
  std::string file_name;
  std::string requested_format;
  std::string actual_format;
  std::uint64_t file_size = 0;
  std::string stored_path;
  std::string category;

  bool operator==(const ToolResultMedia&) const = default;
};
// {"fileId","fileName","requestedFormat","actualFormat","fileSize","storedPath","category"}
nlohmann::ordered_json tool_result_media_json(const ToolResultMedia& media);

// A meta message a call adds to the conversation.
struct ContextModifierMessage {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;

  bool operator==(const ContextModifierMessage&) const = default;
};
// {"content","isMeta":true,"role","subtype":"meta"} and "tool_call_id" last, only when present.
nlohmann::json build_tool_result_message_json(const ContextModifierMessage& message);
// "role" and "content" must be strings, else none; "tool_call_id" is taken when it is a string.
std::optional<ContextModifierMessage> parse_context_modifier_message(const nlohmann::json& value);

struct ToolResult {
  std::string tool_name;
  std::string content;  // what the model is shown
  std::optional<ToolResultMedia> media;
  std::optional<std::string> note;
  std::optional<ContextModifierMessage> context_modifier_message;
  nlohmann::json data;  // the structured result
  bool is_error = false;
  // The whole output when `content` holds only its head (a shell command past the answer's cap).
  std::shared_ptr<const SavedOutputFile> saved_output;

  bool operator==(const ToolResult&) const = default;
};

// The normal result: is_error false, every optional member empty.
ToolResult tool_result_ok(std::string tool_name, std::string content, nlohmann::json data);

// A question a tool puts to the user (AskUserQuestion); the interaction control plane owns its meaning.
struct PendingUserInteraction {
  std::string interaction_id;
  std::string kind;        // e.g. "askUserQuestion"
  nlohmann::json payload;  // what the front end shows
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name;
  // The call that asked, executed again with the answer once the user has replied.
  std::optional<RuntimeToolCall> tool_call;

  bool operator==(const PendingUserInteraction&) const = default;
};

namespace tool_error {
struct PermissionDenied {
  std::string message;
  bool operator==(const PermissionDenied&) const = default;
};
struct PermissionAskRequired {
  PermissionResult result;
  bool operator==(const PermissionAskRequired&) const = default;
};
struct UserInteractionRequired {
  std::shared_ptr<const PendingUserInteraction> interaction;
  bool operator==(const UserInteractionRequired& o) const {
    return interaction == o.interaction || (interaction && o.interaction && *interaction == *o.interaction);
  }
};
struct ExecutionFailed {
  std::string message;
  bool operator==(const ExecutionFailed&) const = default;
};
struct InputValidation {
  std::string tool;
  std::string message;
  bool operator==(const InputValidation&) const = default;
};
struct Other {
  Error error;
  bool operator==(const Other&) const = default;
};
}  // namespace tool_error

using ToolError = std::variant<tool_error::PermissionDenied, tool_error::PermissionAskRequired,
                               tool_error::UserInteractionRequired, tool_error::ExecutionFailed,
                               tool_error::InputValidation, tool_error::Other>;

// "permission denied: …", "permission ask required: …", "user interaction required",
// "tool execution failed: …", "input validation error for tool '…': …", or the inner error's own text.
std::string tool_error_text(const ToolError& error);
inline std::string fmt_tool_error(const ToolError& error) { return tool_error_text(error); }
// "permission_denied", "ask_required_leak", "interaction_required_leak", "execution_failed",
// "input_validation", "other".
std::string_view tool_error_category(const ToolError& error);

inline ToolError execution_failed(std::string message) {
  return ToolError{tool_error::ExecutionFailed{std::move(message)}};
}

// What `call` answers, and what `validate_input` answers.
using ToolCallResult = tl::expected<ToolResult, ToolError>;
using ToolValidation = tl::expected<void, ToolError>;

}  // namespace tarvo::runtime::tools
