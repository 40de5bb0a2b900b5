#pragma once
// The chat runtime of one agent runtime. Its members are the host state every host operation works on
// (the runtime's user storage, the store it was built with, the message write queue whose worker writes
// into the active account's store, the skill and tool registries, what the model step reads), then the
// turn services each turn starts from, then the set of conversations whose title is being generated.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::llm {
struct LlmGateway;
}
namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::plugin::skill {
struct SkillRegistry;
class SkillEnablementStore;
}  // namespace tarvo::plugin::skill
namespace tarvo::runtime::registry {
class ToolRegistry;
}
namespace tarvo::runtime::chat {
class AgentRegistryView;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}
namespace tarvo::runtime {
namespace session { struct RunningTitleTasks; }
}

namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::storage {
class CurrentUserStorage;
class FileManager;
class MessageWriteQueue;
class SecureStorage;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::storage::file_store {
class ConversationMetaReader;
}

namespace tarvo::server::turn_host {

class RunSuspension;
class RuntimeSkillRegistryRefresher;
struct EmployeeOverridesHandle;
struct ChatTurnServices;

// One AGENTS.md handed to a turn: its path as joined and its text.
struct AgentsMdEntry {
  std::string path;
  std::string text;
};
// Loads the AGENTS.md of a work folder (none: the conversation has no folder). The session runtime's loader
// plugs in here; without one no AGENTS.md is ever loaded.
using AgentsMdLoader =
    std::function<async::Task<std::vector<AgentsMdEntry>>(std::optional<std::filesystem::path> work_folder)>;

// The paths of the current managed runtime install: python, node, npm, npx, uv, uvx.
struct ManagedRuntimeProgramPaths {
  std::filesystem::path python, node, npm, npx, uv, uvx;
};
// Answers the current install, or the reason there is none.
using ManagedRuntimeResolver = std::function<Result<ManagedRuntimeProgramPaths>()>;

// Conversations whose automatic title is being generated, under their own lock: the title task's own set.
using AutoTitleSet = runtime::session::RunningTitleTasks;

struct ChatRuntimeInputs {
  // The runtime's own user storage, activated for its account by the bootstrap (may be absent).
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  // The root store on the data home: where messages go while no user scope is active.
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<const storage::SecureStorage> master_key;  // none: stored keys are used as stored
  std::optional<std::string> model_override;                 // replaces the settings' model names
  std::shared_ptr<const llm::LlmGateway> gateway;            // none: a default gateway object
  async::Clock* clock = &async::system_clock();              // the model step's pauses and time limits
  // Reads a conversation's authorized work folder (none: no conversation has one).
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::optional<std::uint32_t> default_max_iterations;
  std::optional<std::string> system_prompt_override;
  // The cloud login: the signed-in tenant and the session key of the emergency prompt (none: signed out).
  std::shared_ptr<auth::AuthManager> auth;
  bool beta_build = false;  // whether the cloud's development override applies
  // The workspace root (none: one on the data home's "workspace").
  std::shared_ptr<storage::FileManager> file_manager;
  // The account's skills (none: an empty registry) and the disabled set (none: everything enabled).
  std::shared_ptr<plugin::skill::SkillRegistry> skill_registry;
  std::shared_ptr<const plugin::skill::SkillEnablementStore> skill_enablement;
  // What the visible tool definitions are built from (none: the builtin catalog alone).
  std::shared_ptr<runtime::registry::ToolRegistry> tool_registry;
  std::shared_ptr<const runtime::chat::AgentRegistryView> agent_registry;
  ManagedRuntimeResolver managed_runtime;  // empty: no managed runtime
  AgentsMdLoader agents_md_loader;         // empty: no AGENTS.md
  // Handles the turns take over unchanged (agents, teams, background tasks).
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> agent_services;
  // Whether a generated file outside the conversation's storage may be read and imported (none: never).
  std::shared_ptr<runtime::permissions::PermissionStore> permission_store;
};

struct ChatRuntime {
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::FileStore> root_store;
  // The sending handle; the worker drains what is queued once the last reference is gone.
  std::shared_ptr<storage::MessageWriteQueue> message_write_queue;
  std::shared_ptr<const storage::SecureStorage> master_key;
  std::optional<std::string> model_override;
  std::shared_ptr<const llm::LlmGateway> gateway;
  async::Clock* clock = &async::system_clock();
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::optional<std::uint32_t> default_max_iterations;
  std::optional<std::string> system_prompt_override;
  // Shared with every turn: what a turn that waits for the user does with its run slot.
  std::shared_ptr<RunSuspension> run_suspension;
  // A digital employee's limits per conversation; the host only reads it.
  std::shared_ptr<EmployeeOverridesHandle> employee_overrides;
  std::shared_ptr<auth::AuthManager> auth;
  bool beta_build = false;
  std::shared_ptr<storage::FileManager> file_manager;
  std::shared_ptr<plugin::skill::SkillRegistry> skill_registry;
  std::shared_ptr<RuntimeSkillRegistryRefresher> skill_refresher;  // serves skill_registry
  std::shared_ptr<const plugin::skill::SkillEnablementStore> skill_enablement;
  std::shared_ptr<runtime::registry::ToolRegistry> tool_registry;
  std::shared_ptr<const runtime::chat::AgentRegistryView> agent_registry;
  ManagedRuntimeResolver managed_runtime;
  AgentsMdLoader agents_md_loader;
  // What each turn's session runtime starts from (the tool context template, run suspension, summariser).
  std::shared_ptr<const ChatTurnServices> turn_services;
  std::shared_ptr<AutoTitleSet> auto_titles;
  std::shared_ptr<runtime::permissions::PermissionStore> permission_store;
};

// An independent copy that shares every handle (the queue among them) and duplicates the texts.
std::shared_ptr<ChatRuntime> copy_chat_runtime_state(const ChatRuntime& state);

// Starts the runtime's "message-write-worker". Fails with "message write worker should start" when the
// thread cannot be created, and without a root store to fall back on.
Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs);

}  // namespace tarvo::server::turn_host
