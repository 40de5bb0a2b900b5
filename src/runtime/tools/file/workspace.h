#pragma once
// The shared base of the workspace file tools: turning the model's path into an absolute one checked
// against the workspace and the path policy, the result builder, the write-lock stripes that keep two
// writers of one file apart, and recording a just-written file in the read-state cache.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/permission_result.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::string_view kNoWorkspaceCapability =
    "No capability context. Workspace tools require capability.";
inline constexpr std::string_view kFailedToResolvePath = "Failed to resolve path: ";
inline constexpr std::string_view kUnhandledPermissionAsk = "需要用户授权但权限请求未被处理：";

// The absolute, canonical path a file tool may use, or why not. Never suspends, so it is a plain call.
tl::expected<std::filesystem::path, ToolError> check_workspace_path(std::string_view path,
                                                                    const ToolExecutionContext& context,
                                                                    bool write_access);

// The object as two-space pretty JSON (keys sorted) for the model, and as the structured data.
ToolResult workspace_tool_result(std::string tool_name, const nlohmann::json& object);
// The same for an object the caller is done with: it becomes the data without a copy (a Glob or Grep
// answer holds thousands of entries).
ToolResult workspace_tool_result(std::string tool_name, nlohmann::json&& object);

// Holds the path's stripe of the 64 process-wide write locks.
using FileWriteGuard = std::unique_lock<std::mutex>;
inline constexpr std::size_t kFileWriteLockStripes = 64;
std::size_t file_write_lock_stripe(const std::filesystem::path& path);
tl::expected<FileWriteGuard, ToolError> lock_file_for_write(const std::filesystem::path& path);

// Whole seconds since 1970 of the file's last write; an error for a time before 1970.
Result<std::uint64_t> file_modified_secs(const std::filesystem::path& path);

// Records the written bytes as an untruncated whole-file read with its hash; nothing without a cache.
void record_written_file_state(const ToolExecutionContext& context, const std::filesystem::path& path,
                               std::string_view bytes);

// The member as a non-negative integer, else none (negative, fractional and other types count as absent).
std::optional<std::uint64_t> input_unsigned(const nlohmann::json& input, std::string_view key);

// The answer of a tool body run on the blocking pool (the file tools read and write whole files, which
// must not hold an I/O thread); a failure to run it becomes ExecutionFailed.
ToolCallResult blocking_tool_result(Result<ToolCallResult> outcome);
// The same for a permission check run there (resolving the path reads the disk); a check that could not
// run fails as it would have inline.
PermissionCheck blocking_permission_check(Result<PermissionCheck> outcome);

}  // namespace tarvo::runtime::tools::file
