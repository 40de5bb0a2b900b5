#pragma once
// The agent runtime of one conversation, second half: the steps that stand on the prepared values (the
// conversation's record with its authorised workspace, the settings and the model).
#include <memory>
#include <string>
#include <string_view>

#include "agent_runtime/agent_runtime_bootstrap.h"
#include "common/result.h"
#include "common/time_text.h"
#include "server/turn_host/chat_runtime.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::storage::file_store {
class ConversationMetaReader;
}
namespace tarvo::plugin::skill {
struct SkillRegistry;
}
namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::agent_runtime {

// {"cli-workspace", the conversation, the canonical root, its display name, `now` as stored time text}.
storage::file_store::AuthorizedWorkspace agent_runtime_workspace(
    const std::filesystem::path& primary_workspace, std::string conversation_id, UtcTime now);

struct AuthorizedConversation {
  storage::file_store::AuthorizedWorkspace workspace;
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
};

// Makes sure the conversation exists in the active store (titled "CLI" when new; an existing file that
// does not read is left alone) and writes its authorised workspace, anew on every bootstrap.
Result<AuthorizedConversation> authorize_agent_runtime_conversation(const PreparedAgentRuntime& prepared,
                                                          std::string_view conversation_id, UtcTime now);

// The store's settings, or the workspace's when the settings name a workspace whose file reads; then the
// effective model of those settings.
std::string runtime_model_name(const PreparedAgentRuntime& prepared);

// The workspace's `.tarvo/permissions.json` and the user's `permissions.json` (the data home's without a user
// root); a missing or unreadable file counts as empty. The session scope starts empty.
std::shared_ptr<runtime::permissions::PermissionStore> build_runtime_permission_store(
    const PreparedAgentRuntime& prepared);

// Replaces the store the shared registry holds, under the registry's write lock (waits for its readers).
async::Task<void> install_permission_store(std::shared_ptr<runtime::registry::ToolRegistry> registry,
                                           std::shared_ptr<runtime::permissions::PermissionStore> store);

// The skills of the user's, the data home's and the profile's agent skills folders; a root that cannot be
// scanned leaves a warning and no skills at all.
std::shared_ptr<plugin::skill::SkillRegistry> load_runtime_skills(const PreparedAgentRuntime& prepared);

// (user root + "skills", data home + "skills", data home + "tmp"); none without a user root.
struct SkillFolders {
  std::filesystem::path user_skills;
  std::filesystem::path data_home_skills;
  std::filesystem::path data_home_tmp;
};
std::optional<SkillFolders> runtime_skill_folders(const PreparedAgentRuntime& prepared);

// The chat runtime's one question to the managed-runtime manager: the paths of its current install, or why
// there is none. Empty without a manager.
server::turn_host::ManagedRuntimeResolver managed_runtime_resolver(
    std::shared_ptr<runtime::managed_runtimes::ManagedRuntimeManager> manager);

}  // namespace tarvo::agent_runtime
