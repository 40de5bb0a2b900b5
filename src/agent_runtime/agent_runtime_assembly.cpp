/*
 * Turns the values of a finished bootstrap into the parts a conversation's runtime is put together
 * from: its record with a workspace, a model name, permissions, skills and a lookup for managed
 * runtimes. The functions that take a PreparedAgentRuntime only read it, and they dereference
 * active_store or data_home unchecked, so prepare_agent_runtime must have succeeded first. Errors
 * are handled by weight: a conversation that cannot be recorded fails the call, while unreadable
 * settings or skills fall back to defaults or an empty registry. Building the permission store and
 * putting it into the shared tool registry are separate steps, in that order.
 */
#include "agent_runtime/agent_runtime_assembly.h"

#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "plugin/skill/loader.h"
#include "plugin/skill/registry.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/permissions/store_capability_resolver.h"
#include "runtime/registry/tool_registry.h"
#include "storage/app_settings.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_settings.h"
#include "storage/tarvo_home.h"

namespace tarvo::agent_runtime {

namespace fss = storage::file_store;

namespace {
constexpr const char* kTarget = "app_lib::agent_runtime";
}

fss::AuthorizedWorkspace agent_runtime_workspace(const std::filesystem::path& primary_workspace,
                                                  std::string conversation_id, UtcTime now) {
  fss::AuthorizedWorkspace w;
  w.id = "cli-workspace";
  w.conversation_id = std::move(conversation_id);
  w.root_path = primary_workspace.string();
  // The last folder of the path: "/home/a/shop" gives "shop", while "/" has none and gives
  // "workspace".
  w.display_name = workspace_display_name(primary_workspace);
  w.authorized_at = format_rfc3339(now);
  return w;
}

Result<AuthorizedConversation> authorize_agent_runtime_conversation(const PreparedAgentRuntime& prepared,
                                                          std::string_view conversation_id, UtcTime now) {
  AuthorizedConversation out;
  out.workspace = agent_runtime_workspace(prepared.primary_workspace, std::string(conversation_id), now);
  // A record that loads skips the creation, so an existing conversation keeps its title.
  if (!fss::load_conversation_meta(prepared.active_store->root(), conversation_id)) {
    // Creates only when conv.json is absent: a damaged one stays for its backup recovery.
    if (auto made = prepared.active_store->ensure_conversation(conversation_id, "CLI"); !made) {
      return tl::unexpected(
          made.error().context("failed to create CLI conversation " + std::string(conversation_id)));
    }
  }
  out.meta_reader =
      std::make_shared<fss::ScopedConversationMetaReader>(prepared.active_store, prepared.user_storage);
  // Runs for old and new conversations alike, so authorized_at moves to `now` each time. A result
  // is returned only once this write succeeded, which lets the session read the workspace back
  // from the record later.
  if (auto set = out.meta_reader->set_workspace(conversation_id, out.workspace); !set) {
    return tl::unexpected(set.error().context("failed to initialize CLI authorized workspace"));
  }
  return out;
}

// Works in two passes over one map: the store's settings are parsed first just to learn
// workspace_path, then the map that is left at the end is parsed for the model.
std::string runtime_model_name(const PreparedAgentRuntime& prepared) {
  const auto& root = prepared.active_store->root();
  storage::SettingsMap map;
  // A failed read leaves the map empty and so ends in the default settings, the same as a store
  // without settings.
  if (auto read = storage::read_app_settings_map(root)) map = std::move(*read);
  const storage::AppSettings store_settings =
      map.empty() ? storage::default_app_settings() : storage::app_settings_from_map(map);
  const std::string_view workspace_path = unicode::trim(store_settings.workspace_path);
  if (!workspace_path.empty()) {
    if (auto ws = fss::read_workspace_settings(root, std::filesystem::path(std::string(workspace_path)))) {
      // Replaces the whole map, with no merge by key here: if the store names model "a" and the
      // workspace's map names none, "a" is not carried over. A workspace map that reads but is
      // empty likewise leads to the defaults below, not back to the store's settings.
      map = std::move(*ws);
    }
  }
  const storage::AppSettings effective =
      map.empty() ? storage::default_app_settings() : storage::app_settings_from_map(map);
  return effective_model_name(effective);
}

std::shared_ptr<runtime::permissions::PermissionStore> build_runtime_permission_store(
    const PreparedAgentRuntime& prepared) {
  std::optional<std::filesystem::path> user_root;
  if (prepared.user_paths) user_root = prepared.user_paths->user_root;
  return runtime::permissions::new_account_permission_store(*prepared.data_home, user_root,
                                                            prepared.primary_workspace);
}

// Both pointers are taken by value because a coroutine may suspend at the locks, and references
// could outlive what they refer to. Store and policy sit behind a lock each and are swapped one
// after the other, so the two locks are never held together. A null store clears both slots.
async::Task<void> install_permission_store(std::shared_ptr<runtime::registry::ToolRegistry> registry,
                                           std::shared_ptr<runtime::permissions::PermissionStore> store) {
  std::shared_ptr<runtime::permissions::PermissionStore> earlier;
  runtime::registry::SharedCapabilityPolicy earlier_policy;
  // Tool sets built without a store of their own (sub-agents, teammates) check capabilities against it.
  runtime::registry::SharedCapabilityPolicy policy;
  // Has to come before the store is moved into the registry below: after that move `store` is null
  // and the resolver would be left out.
  if (store) policy = std::make_shared<runtime::permissions::StoreCapabilityResolver>(store);
  {
    auto write = co_await registry->permission_store.lock.write();
    earlier = std::exchange(registry->permission_store.value, std::move(store));
  }
  {
    auto write = co_await registry->capability_policy.lock.write();
    earlier_policy = std::exchange(registry->capability_policy.value, std::move(policy));
  }
  // The earlier store is released here, outside the lock.
}

std::shared_ptr<plugin::skill::SkillRegistry> load_runtime_skills(const PreparedAgentRuntime& prepared) {
  namespace sk = plugin::skill;
  std::optional<std::filesystem::path> user_root;
  if (prepared.user_paths) user_root = prepared.user_paths->user_root;
  const auto roots = sk::standard_skill_roots(user_root, *prepared.data_home,
                                              storage::home_agents_skills_dir(*prepared.data_home));
  std::vector<sk::LoadedSkill> skills;
  if (auto index = sk::scan_skill_dir(roots)) {
    skills.reserve(index->size());
    // Only the skills are kept; the ids they were keyed by are dropped, and build_skill_index
    // makes the index anew from the list.
    for (auto& [id, skill] : *index) skills.push_back(std::move(skill));
  } else {
    TLOG_WARN(kTarget, "[cli] failed to load skills: {}", index.error().full_text());
  }
  // Reached after a failed scan too, so the caller gets a registry in either case, then with an
  // index built from an empty list.
  auto registry = std::make_shared<sk::SkillRegistry>();
  registry->index = sk::build_skill_index(std::move(skills));
  return registry;
}

std::optional<SkillFolders> runtime_skill_folders(const PreparedAgentRuntime& prepared) {
  if (!prepared.user_paths) return std::nullopt;
  const auto& home = *prepared.data_home;
  // Only joins paths; whether the folders exist is neither checked nor ensured here.
  return SkillFolders{prepared.user_paths->user_root / "skills", home / "skills", home / "tmp"};
}

server::turn_host::ManagedRuntimeResolver managed_runtime_resolver(
    std::shared_ptr<runtime::managed_runtimes::ManagedRuntimeManager> manager) {
  if (!manager) return {};
  // The lambda shares ownership of the manager, which therefore lives as long as the resolver
  // does. The install is looked up on each call and not when the resolver is made, so a later call
  // can answer differently from an earlier one.
  return [manager = std::move(manager)]() -> Result<server::turn_host::ManagedRuntimeProgramPaths> {
    auto install = runtime::managed_runtimes::resolve_managed_runtime_install(manager->bundle_dir());
    // Passes on the message text alone, in a new error.
    if (!install) return fail(install.error().message());
    const auto& p = install->paths;
    return server::turn_host::ManagedRuntimeProgramPaths{p.python, p.node, p.npm, p.npx, p.uv, p.uvx};
  };
}

}  // namespace tarvo::agent_runtime
