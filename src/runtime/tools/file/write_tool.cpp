#include "runtime/tools/file/write_tool.h"

#include "runtime/tools/file/workspace.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::tools::file {

using nlohmann::json;

ToolCallResult run_write(const json& input, const ToolExecutionContext& context) {
  if (!input.is_object() || !input.contains("file_path") || !input["file_path"].is_string()) {
    return tl::unexpected(execution_failed("Missing required: file_path"));
  }
  if (!input.contains("content") || !input["content"].is_string()) {
    return tl::unexpected(execution_failed("Missing required: content"));
  }
  const std::string& file_path = input["file_path"].get_ref<const std::string&>();
  const std::string& content = input["content"].get_ref<const std::string&>();

  auto path = check_workspace_path(file_path, context, true);
  if (!path) return tl::unexpected(path.error());
  auto guard = lock_file_for_write(*path);
  if (!guard) return tl::unexpected(guard.error());
  if (auto fresh = ensure_file_fresh(*path, &context); !fresh) return tl::unexpected(fresh.error());

  if (auto written = storage::write_atomic(*path, content); !written) {
    return tl::unexpected(execution_failed("Failed to write file: " + written.error().full_text()));
  }
  record_written_file_state(context, *path, content);
  return workspace_tool_result("Write",
                               json{{"created", true}, {"file_path", file_path}, {"size", content.size()}});
}

WriteTool::WriteTool()
    : FileTool({.name = "Write",
                .fallback_description = kWriteFallbackDescription,
                .body = &run_write,
                .read_only = false}) {}

}  // namespace tarvo::runtime::tools::file
