#pragma once
// Glob: finds files by name below a workspace folder, depth first in the listing order, with a pattern in
// which only "*" is special. Symbolic links are neither matched nor entered; everything else is walked.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t kGlobDefaultMaxResults = 100;

// The whole name against a pattern whose only special character is "*".
bool glob_name_matches(std::string_view pattern, std::string_view name);
// The final component of the pattern, or the whole text when it has none.
std::string glob_name_pattern(std::string_view pattern);

class GlobTool final : public RuntimeTool {
 public:
  std::string name() const override { return "Glob"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
  bool flag_c() const override { return true; }  // read-only
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

ToolCallResult run_glob(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
