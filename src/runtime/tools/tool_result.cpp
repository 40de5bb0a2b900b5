#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools {

nlohmann::ordered_json tool_result_media_json(const ToolResultMedia& media) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["fileId"] = media.file_id;
  o["fileName"] = media.file_name;
  o["requestedFormat"] = media.requested_format;
  o["actualFormat"] = media.actual_format;
  o["fileSize"] = media.file_size;
  o["storedPath"] = media.stored_path;
  o["category"] = media.category;
  return o;
}

nlohmann::json build_tool_result_message_json(const ContextModifierMessage& message) {
  // A plain object: its keys are written in ascending byte order, tool_call_id last.
  nlohmann::json o = nlohmann::json::object();
  o["role"] = message.role;
  o["content"] = message.content;
  o["isMeta"] = true;
  o["subtype"] = "meta";
  if (message.tool_call_id) o["tool_call_id"] = *message.tool_call_id;
  return o;
}

std::optional<ContextModifierMessage> parse_context_modifier_message(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto role = value.find("role");
  auto content = value.find("content");
  if (role == value.end() || !role->is_string() || content == value.end() || !content->is_string())
    return std::nullopt;
  ContextModifierMessage message{role->get<std::string>(), content->get<std::string>(), std::nullopt};
  auto id = value.find("tool_call_id");
  if (id != value.end() && id->is_string()) message.tool_call_id = id->get<std::string>();
  return message;
}

ToolResult tool_result_ok(std::string tool_name, std::string content, nlohmann::json data) {
  ToolResult r;
  r.tool_name = std::move(tool_name);
  r.content = std::move(content);
  r.data = std::move(data);
  return r;
}

std::string tool_error_text(const ToolError& error) {
  struct Text {
    std::string operator()(const tool_error::PermissionDenied& e) const {
      return "permission denied: " + e.message;
    }
    std::string operator()(const tool_error::PermissionAskRequired& e) const {
      return "permission ask required: " + permission_result_text(e.result);
    }
    std::string operator()(const tool_error::UserInteractionRequired&) const {
      return "user interaction required";
    }
    std::string operator()(const tool_error::ExecutionFailed& e) const {
      return "tool execution failed: " + e.message;
    }
    std::string operator()(const tool_error::InputValidation& e) const {
      return "input validation error for tool '" + e.tool + "': " + e.message;
    }
    std::string operator()(const tool_error::Other& e) const { return e.error.full_text(); }
  };
  return std::visit(Text{}, error);
}

std::string_view tool_error_category(const ToolError& error) {
  switch (error.index()) {
    case 0:
      return "permission_denied";
    case 1:
      return "ask_required_leak";
    case 2:
      return "interaction_required_leak";
    case 3:
      return "execution_failed";
    case 4:
      return "input_validation";
    default:
      return "other";
  }
}

}  // namespace tarvo::runtime::tools
