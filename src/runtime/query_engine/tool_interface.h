#pragma once
// The least of the tool framework that tool-call execution needs: the dispatcher that resolves a call's
// permission and runs it, the tool behind it (whose catalog entry is the catalog's), the tool errors, the
// path permission context and the permission store's snapshot. The tool framework implements these
// interfaces; tests hand in fakes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/result.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/permission_mode.h"
#include "runtime/query_engine/tool_progress_sink.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime {

using tools::kDefaultResultSizeLimit;

// One call the model asked for.
struct RuntimeToolCall {
  std::string id;
  std::string name;
  std::optional<std::string> text;  // carried along unread
  nlohmann::json input;
};

struct ToolResult {
  std::string content;
  bool is_error = false;
  std::optional<std::uint64_t> result_size_limit;
  bool operator==(const ToolResult&) const = default;
};

namespace tool_error {
struct PermissionDenied {
  std::string message;
};
struct PermissionAskRequired {
  std::string decision;
};
struct UserInteractionRequired {};
struct ExecutionFailed {
  std::string message;
};
struct InputValidation {
  std::string tool;
  std::string message;
};
struct Inner {
  Error error;
};
}  // namespace tool_error

using ToolError = std::variant<tool_error::PermissionDenied, tool_error::PermissionAskRequired,
                               tool_error::UserInteractionRequired, tool_error::ExecutionFailed,
                               tool_error::InputValidation, tool_error::Inner>;

std::string fmt_tool_error(const ToolError& error);

// The rules a path check reads for one call.
struct TurnPermissionContext {
  std::vector<std::filesystem::path> user_home_folders;
  std::vector<std::string> path_allow_rules;
  std::vector<std::string> path_deny_rules;
  std::optional<std::filesystem::path> primary_root;
  std::map<std::string, std::string> additional_working_directories;  // path -> where the grant came from
  PermissionMode mode = PermissionMode::Default;
};

class PermissionStore {
 public:
  virtual ~PermissionStore() = default;
  // The working directories and path allow rules of the user, workspace and session scopes, merged.
  virtual TurnPermissionContext snapshot_path_permissions() const = 0;
};

// Registries of the agent and team runtime that tools may need; defined with the teams code.
class TeamRegistry {
 public:
  virtual ~TeamRegistry() = default;
  // The active team of the conversation, none without one.
  virtual async::Task<std::optional<std::string>> active_team_name(std::string conversation_id) = 0;
};
struct AgentNameRegistry;
struct TeammateInboxRegistry;
struct TeammateCancellationRegistry;
struct BackgroundTaskRegistry;

async::Task<std::optional<std::string>> get_active_team_name(std::shared_ptr<TeamRegistry> registry,
                                                             std::string conversation_id);

struct AgentRuntimeRegistries {
  std::shared_ptr<AgentNameRegistry> agent_names;
  std::shared_ptr<TeammateInboxRegistry> teammate_inboxes;
  std::shared_ptr<TeammateCancellationRegistry> teammate_cancellations;
  std::shared_ptr<BackgroundTaskRegistry> background_tasks;
};

// What a tool sees of its call.
struct ToolExecutionContext {
  std::string conversation_id;
  std::string run_id;
  CancellationHandle cancel;
  TurnPermissionContext permissions;
  PermissionMode mode = PermissionMode::Default;
  std::shared_ptr<ToolProgressSink> progress;
  std::optional<std::string> active_team_name;
  std::shared_ptr<TeamRegistry> team_registry;
  AgentRuntimeRegistries registries;
};

class RuntimeTool {
 public:
  virtual ~RuntimeTool() = default;
  // The catalog entry without its schema (capability keys, result-size limit, ...).
  virtual async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const = 0;
};

// The dispatcher's four answers.
namespace dispatch {
struct Ask {
  std::string decision;  // the pending permission decision, as the dispatcher describes it
};
struct InteractionNeeded {
  nlohmann::json payload;
};
}  // namespace dispatch
using ToolDispatchAnswer = std::variant<ToolResult, ToolError, dispatch::Ask, dispatch::InteractionNeeded>;

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  // Whether the tool asks for a call handle shielded from SoftStop; none for an unknown tool.
  virtual std::optional<bool> query_tool_cancel_flag(const std::string& name) const = 0;
  // The tool of that name, looked up under the registry's read lock; null when unknown.
  virtual std::shared_ptr<RuntimeTool> find_tool(const std::string& name) const = 0;
  // Resolves the call's permission (rules, mode, hooks) and runs the tool when it may.
  virtual async::Task<ToolDispatchAnswer> dispatch(ToolExecutionContext context, RuntimeToolCall call) = 0;
};

}  // namespace tarvo::runtime
