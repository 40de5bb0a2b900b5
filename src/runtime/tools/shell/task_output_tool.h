#pragma once
// TaskOutput: pages through the transcript of a background task (shell command, sub-agent, teammate).
// It only reads: the task store for ownership and type, and the transcript file from its first line.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/tools/runtime_tool.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::tools::shell {

inline constexpr std::string_view kTaskOutputToolName = "TaskOutput";

struct TranscriptPage {
  std::vector<std::string> lines;
  std::uint64_t total_lines = 0;
};

// A missing file is an empty page; an unreadable or non-UTF-8 file is the error.
Result<TranscriptPage> read_task_transcript(const std::filesystem::path& path, std::uint64_t offset);

// The lines that would have shown the caller real content (not user lines, not announcement-only replies).
std::uint64_t count_hidden_teammate_lines(const std::vector<std::string>& lines);

class TaskOutputTool final : public RuntimeTool {
 public:
  TaskOutputTool(std::shared_ptr<const storage::UserPathsProvider> user_storage,
                 std::shared_ptr<runtime::agent::AsyncTaskStore> store)
      : user_storage_(std::move(user_storage)), store_(std::move(store)) {}

  std::string name() const override { return std::string(kTaskOutputToolName); }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<const storage::UserPathsProvider> user_storage_;
  std::shared_ptr<runtime::agent::AsyncTaskStore> store_;
};

ToolCallResult run_task_output(const storage::UserPathsProvider& user_storage, const runtime::agent::AsyncTaskStore& store,
                               const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::shell
