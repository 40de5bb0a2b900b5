/*
 * Holds the table that gives each tool its flags and fallback description, and the small helpers
 * the tools share. A TeamTool looks up its row once, at construction, and answers later questions
 * from it.
 */
#include "runtime/tools/builtin/team/team_tool.h"

#include <array>

#include "common/async/task.h"
#include "common/unicode.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

// Columns are name, concurrency-safe, read-only and fallback description. The size must follow the
// rows: too small does not compile, while too large adds blank rows at the end.
constexpr std::array<TeamToolShape, 11> kShapes = {{
    {"SendMessage", true, false, "Send a structured message to another agent."},
    {"TeammateStop", false, false, "Forcibly cancel a Teammate by name (Lead-only emergency tool)."},
    {"TeamSwitch", false, false,
     "Switch the conversation's active team. Subsequent tool calls route to the new team."},
    {"TeamDelete", false, false, "Exit Team mode and dismiss all teammates."},
    {"TeamCreate", false, false, "Mark this session as a multi-agent Team."},
    {"TaskClaim", true, false,
     "Claim a task whose owner is None or \"*\". Sets owner to your agent name. Idempotent if you already own "
     "it. Fails if someone else owns it."},
    {"TaskGet", true, true, "获取单条任务"},
    {"TaskList", true, true, "列出任务"},
    {"TaskUpdate", true, false, "更新任务"},
    {"TaskCreate", true, false, "创建任务"},
    {"AskUserQuestion", true, true, "向用户提问"},
}};

}  // namespace

// Matching is exact and case-sensitive. The pointer refers into the static table, so it stays
// valid for the whole run.
const TeamToolShape* find_team_tool_shape(std::string_view name) {
  for (const TeamToolShape& shape : kShapes) {
    if (shape.name == name) return &shape;
  }
  return nullptr;
}

// The accessors use this pointer without a null test, so a new tool needs its table row first.
TeamTool::TeamTool(std::string_view name) : shape_(find_team_tool_shape(name)) {}

async::Task<ToolCatalogEntryMeta> TeamTool::catalog_entry() const {
  co_return catalog_tool_meta_or(shape_->name, shape_->fallback_description);
}

tl::expected<std::string, ToolError> require_string_field(const nlohmann::json& input, std::string_view key,
                                                          std::string_view tool_name) {
  if (input.is_object()) {
    auto it = input.find(std::string(key));
    if (it != input.end() && it->is_string()) {
      const auto& value = it->get_ref<const std::string&>();
      // Trimming is only for the test: " a " is returned with its spaces, "   " is rejected.
      if (!unicode::trim(value).empty()) return value;
    }
  }
  return tl::unexpected(ToolError{tool_error::InputValidation{
      std::string(tool_name), "missing required string field `" + std::string(key) + "`"}});
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  // JSON dumping adds the quotes and escapes control characters such as line feeds, which keeps
  // the value on one log line.
  return "Some(" + nlohmann::json(*value).dump() + ")";
}

}  // namespace tarvo::runtime::tools::builtin::team
