/*
 * Runs one web search per call by handing the input, the session keys and the options to the
 * search executor and wrapping the text or error that comes back.
 */
#include "runtime/tools/builtin/network.h"

#include <utility>

#include "common/async/task.h"
#include "llm/gateway.h"

namespace tarvo::runtime::tools::builtin {

WebSearchTool::WebSearchTool(std::shared_ptr<llm::SessionKeySource> keys,
                             llm::tool_executor::WebSearchOptions options)
    : keys_(std::move(keys)), options_(std::move(options)) {}

async::Task<ToolCatalogEntryMeta> WebSearchTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kWebSearchToolName, kWebSearchFallbackDescription);
}

async::Task<ToolCallResult> WebSearchTool::call(nlohmann::json input, ToolExecutionContext context) const {
  (void)context;
  // Copies taken before the first suspension: the call owns what it uses.
  auto keys = keys_;
  auto options = options_;
  auto text = co_await llm::tool_executor::execute_web_search(std::move(input), std::move(keys), std::move(options));
  if (!text) co_return tl::unexpected(execution_failed(text.error().message()));
  // The JSON copy must be made before the next line moves the string away, because the result
  // carries the text twice: as content and as data.
  nlohmann::json data = *text;
  co_return tool_result_ok(std::string(kWebSearchToolName), std::move(*text), std::move(data));
}

}  // namespace tarvo::runtime::tools::builtin
