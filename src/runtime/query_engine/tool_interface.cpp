/*
 * Turns a tool error into one line of text by visiting its variant, and asks an optional team
 * registry for a conversation's active team name.
 */
#include "runtime/query_engine/tool_interface.h"

namespace tarvo::runtime {

// The visitor has no catch-all overload, so an alternative added to the variant without its own
// text does not compile.
std::string fmt_tool_error(const ToolError& error) {
  struct Text {
    std::string operator()(const tool_error::PermissionDenied& e) const {
      return "permission denied: " + e.message;
    }
    std::string operator()(const tool_error::PermissionAskRequired& e) const {
      return "permission ask required: " + e.decision;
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
    std::string operator()(const tool_error::Inner& e) const { return e.error.full_text(); }
  };
  return std::visit(Text{}, error);
}

async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id) {
  // A null registry answers the empty optional without awaiting anything; callers need not check
  // first.
  if (!registry) co_return std::nullopt;
  co_return co_await registry->active_team_name(std::move(conversation_id));
}

}  // namespace tarvo::runtime
