#pragma once
// What the team, task and question tools share: a stateless tool object whose flags and fallback
// description come from one table, the catalog's entry as its description, and the string-field reader of
// the task tools.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::team {

struct TeamToolShape {
  std::string_view name;
  bool concurrency_safe = false;
  bool read_only = false;
  std::string_view fallback_description;
};

// The row of `name` in the shape table; none for a tool outside it.
const TeamToolShape* find_team_tool_shape(std::string_view name);

class TeamTool : public RuntimeTool {
 public:
  // `name` must be a row of the shape table.
  explicit TeamTool(std::string_view name);

  std::string name() const override { return std::string(shape_->name); }
  // The catalog's entry, or one built from the fallback description when the catalog lacks the name.
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return shape_->concurrency_safe; }
  bool flag_c() const override { return shape_->read_only; }  // read-only

 private:
  const TeamToolShape* shape_;
};

// The value of the string `key` of an object input, untrimmed, when it is not blank after trimming Unicode
// white space; any other input fails as input validation "missing required string field `key`".
tl::expected<std::string, ToolError> require_string_field(const nlohmann::json& input, std::string_view key,
                                                          std::string_view tool_name);

// The display form of an optional in log lines: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace tarvo::runtime::tools::builtin::team
