#pragma once
// WebSearch: the builtin tool through which the agent looks things up on the internet. The call is the web
// search executor (llm/tool_executor/search.h): the cloud search of the signed-in account first, the web
// results page as its fallback, and an execution failure with a fixed notice when neither finds anything.
// Built per request; the runtime hands it the session keys of the turn's account when it has them.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/tool_executor/search.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::runtime::tools::builtin {

inline constexpr std::string_view kWebSearchToolName = "WebSearch";
// The catalog entry's text, used when the catalog has no entry of the name.
inline constexpr std::string_view kWebSearchFallbackDescription = "搜索互联网获取最新信息";

class WebSearchTool final : public RuntimeTool {
 public:
  // Without session keys every search goes straight to the results page.
  explicit WebSearchTool(std::shared_ptr<llm::SessionKeySource> keys = nullptr,
                         llm::tool_executor::WebSearchOptions options = {});

  std::string name() const override { return std::string(kWebSearchToolName); }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  // Success: the result text as content and, as a JSON string, as the structured data. Every failure is an
  // execution failure ("Missing required: query", or the unavailability notice).
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<llm::SessionKeySource> keys_;
  llm::tool_executor::WebSearchOptions options_;
};

}  // namespace tarvo::runtime::tools::builtin
