#pragma once
// The agent runtime of one conversation, first half: everything its chat runtime stands on (the canonical
// workspace, the data home with its master key and global store, the signed-in account, a user storage of
// its own and the file stores). The web API's per-conversation runtime cache is the only caller and runs
// one bootstrap at a time under its cache lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "storage/current_user_storage.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class GlobalConfigStore;
class SecureStorage;
struct AppSettings;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage
namespace tarvo::runtime::registry {
class ToolRegistry;
}
namespace tarvo::runtime {
namespace run { class RuntimeRunRegistry; }
}
namespace tarvo::llm {
struct LlmGateway;
}
namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeManager;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}

namespace tarvo::agent_runtime {

// The caller's road for the runtime's events, projected into named UI events (name, payload); called from
// whichever task emits an event.
using UiEventCallback = std::function<void(const std::string& name, const nlohmann::json& payload)>;

// Built by the caller; shared handles stay shared with it.
struct AgentRuntimeRequest {
  std::filesystem::path workspace;  // as the caller resolved it for the conversation
  std::string conversation_id;
  std::uint8_t variant_flag = 0;  // opaque here: copied into the result, the caller keys its cache on it
  std::shared_ptr<const UiEventCallback> event_observer;  // none: events are only recorded
  std::shared_ptr<runtime::registry::ToolRegistry> tool_registry;
  std::shared_ptr<runtime::managed_runtimes::ManagedRuntimeManager> runtime_manager;
  std::shared_ptr<void> service_handle;  // only passed on to the chat runtime
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> agent_services;
  std::shared_ptr<auth::AuthManager> auth_manager;
  // The process-wide model gateway (none: the chat runtime makes a private one) and the run registry it
  // consults, whose streaming task a session stop cancels (none: nothing to cancel there).
  std::shared_ptr<const llm::LlmGateway> gateway;
  std::shared_ptr<runtime::run::RuntimeRunRegistry> run_registry;
  // The digital employee whose conversation this is: its turns, sub-agents and teammates get the agenda
  // tools bound to it. None: an ordinary conversation, without them.
  std::optional<std::string> employee_id;
  // The account the runtime is built for (a run's, taken as it was admitted): its folder and stores, not
  // whoever is signed in as the build runs. None: the signed-in account.
  std::shared_ptr<const storage::AccountHandle> account;
};

// The refusal of a build for an account that has left meanwhile.
inline constexpr const char* kRuntimeAccountLeftText = "账号已退出登录或已切换，本次运行已中止";

// What the first half hands to the assembly.
struct PreparedAgentRuntime {
  std::filesystem::path primary_workspace;
  std::shared_ptr<const std::filesystem::path> data_home;
  std::shared_ptr<const storage::SecureStorage> secure_storage;  // none: the master key did not load
  std::shared_ptr<storage::GlobalConfigStore> global_store;
  storage::UserKey account;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::optional<storage::UserPaths> user_paths;
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<storage::file_store::FileStore> active_store;
};

// Creates the folder with its missing parents and answers its canonical absolute form.
Result<std::filesystem::path> canonicalize_workspace(const std::filesystem::path& workspace);

// The last component of the canonical workspace when it is valid UTF-8 and not blank after trimming (kept as
// it is), else "workspace" (also for a root, which has no last component).
std::string workspace_display_name(const std::filesystem::path& primary_workspace);

// cloudModel, else customModelName (each when not blank after trimming), else primaryModel; untrimmed.
std::string effective_model_name(const storage::AppSettings& settings);

// The preparation steps, strictly in order; the first error ends it with no undo of earlier steps, and what
// was registered process-wide (data home, prompt store, development override) stays registered.
async::Task<Result<PreparedAgentRuntime>> prepare_agent_runtime(AgentRuntimeRequest request);

}  // namespace tarvo::agent_runtime
