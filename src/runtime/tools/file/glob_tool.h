#pragma once
// Glob: finds files by name below a workspace folder, depth first in the listing order, with a pattern in
// which only "*" is special. Symbolic links are neither matched nor entered; everything else is walked.
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/tools/file/file_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t kGlobDefaultMaxResults = 100;

// The whole name against a pattern whose only special character is "*".
bool glob_name_matches(std::string_view pattern, std::string_view name);
// The final component of the pattern, or the whole text when it has none.
std::string glob_name_pattern(std::string_view pattern);

class GlobTool final : public FileTool {
 public:
  GlobTool();
};

ToolCallResult run_glob(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
