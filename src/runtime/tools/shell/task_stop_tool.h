#pragma once
// TaskStop: stops a background task of the calling conversation. It only signals the task's cancellation
// and marks it Killed; the task's own runner kills the work and writes the last transcript line.
#include <memory>

#include "runtime/agent/async_task_store.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::shell {

inline constexpr std::string_view kTaskStopToolName = "TaskStop";

class TaskStopTool final : public RuntimeTool {
 public:
  explicit TaskStopTool(std::shared_ptr<runtime::agent::AsyncTaskStore> store) : store_(std::move(store)) {}

  std::string name() const override { return std::string(kTaskStopToolName); }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<runtime::agent::AsyncTaskStore> store_;
};

// The call's work, without the coroutine frame.
ToolCallResult run_task_stop(runtime::agent::AsyncTaskStore& store, const nlohmann::json& input,
                             const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::shell
