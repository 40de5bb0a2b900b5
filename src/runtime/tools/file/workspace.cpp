#include "runtime/tools/file/workspace.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>

#include "platform/files.h"
#include "runtime/tools/data_home_writes.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;

tl::expected<fs::path, ToolError> check_workspace_path(std::string_view path, const ToolExecutionContext& context,
                                                       bool write_access) {
  const auto& capability = context.capability_context;
  if (!capability || !capability->primary_root) {
    return tl::unexpected(ToolError{tool_error::PermissionDenied{std::string(kNoWorkspaceCapability)}});
  }
  const fs::path root = *capability->effective_root();
  const std::string expanded = expand_home_prefix(path);
  path = expanded;
  if (relative_path_escapes(path)) {
    return tl::unexpected(
        ToolError{tool_error::PermissionDenied{std::string(kRelativePathEscapes) + std::string(path)}});
  }
  const fs::path given{std::string(path)};
  auto resolved = canonicalize_nearest_existing(given.is_absolute() ? given : root / given);
  if (!resolved) {
    return tl::unexpected(execution_failed(std::string(kFailedToResolvePath) + resolved.error().full_text()));
  }
  const PathPermissionContext permissions = effective_path_context(*capability);
  if (context.resolved_permission && std::holds_alternative<PermissionAllow>(*context.resolved_permission)) {
    // An approval was for the path as the card showed it; the data home stays shut whatever it leads to now.
    if (auto refusal = data_home_write_refusal(
            *resolved, write_access ? permissions::PathAccessOp::Write : permissions::PathAccessOp::Read,
            permissions))
      return tl::unexpected(ToolError{tool_error::PermissionDenied{std::move(*refusal)}});
    return *resolved;
  }
  auto decision = check_path_access(
      *resolved, write_access ? permissions::PathAccessOp::Write : permissions::PathAccessOp::Read,
      permissions);
  switch (decision.kind) {
    case PathAccessDecision::Kind::Allow:
      return *resolved;
    case PathAccessDecision::Kind::Deny:
      return tl::unexpected(ToolError{tool_error::PermissionDenied{std::move(decision.reason)}});
    case PathAccessDecision::Kind::Ask:
      break;
  }
  return tl::unexpected(
      ToolError{tool_error::PermissionDenied{std::string(kUnhandledPermissionAsk) + decision.reason}});
}

ToolResult workspace_tool_result(std::string tool_name, const nlohmann::json& object) {
  return tool_result_ok(std::move(tool_name), object.dump(2), object);
}

ToolResult workspace_tool_result(std::string tool_name, nlohmann::json&& object) {
  std::string text = object.dump(2);
  return tool_result_ok(std::move(tool_name), std::move(text), std::move(object));
}

std::size_t file_write_lock_stripe(const fs::path& path) {
  // Component by component, so that spellings differing only in separators share a stripe.
  std::size_t h = 0;
  for (const auto& part : path) {
    h = h * 1099511628211ULL ^ std::hash<std::string>{}(part.string());
  }
  return h % kFileWriteLockStripes;
}

tl::expected<FileWriteGuard, ToolError> lock_file_for_write(const fs::path& path) {
  // Created on first use and never freed: a writer may still hold a stripe while the process exits.
  static auto* const stripes = new std::array<std::mutex, kFileWriteLockStripes>();
  try {
    return FileWriteGuard((*stripes)[file_write_lock_stripe(path)]);
  } catch (const std::system_error&) {
    return tl::unexpected(execution_failed("File write lock is poisoned"));
  }
}

Result<std::uint64_t> file_modified_secs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(platform::os_error(path.string(), errno));
  if (st.st_mtim.tv_sec < 0) return fail("system time before UNIX EPOCH");
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void record_written_file_state(const ToolExecutionContext& context, const fs::path& path, std::string_view bytes) {
  if (!context.capability_context || !context.file_state_cache) return;
  auto modified = file_modified_secs(path);
  FileState state;
  state.content = std::string(bytes);
  state.modified_secs = modified ? *modified : 0;
  record_file_state(context.file_state_cache, path, std::move(state));
  touch_file_state(context.file_state_cache, path, file_content_hash(bytes));
}

std::optional<std::uint64_t> input_unsigned(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

ToolCallResult blocking_tool_result(Result<ToolCallResult> outcome) {
  if (!outcome) return tl::unexpected(execution_failed(outcome.error().full_text()));
  return std::move(*outcome);
}

PermissionCheck blocking_permission_check(Result<PermissionCheck> outcome) {
  if (!outcome) throw std::runtime_error(outcome.error().full_text());
  return std::move(*outcome);
}

}  // namespace tarvo::runtime::tools::file
