#include "server/cloud_sync/local_items_pass.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/kinds/kinds.h"
#include "sharing/artifact_refs.h"
#include "server/cloud_sync/conversation_artifact_sync.h"
#include "server/cloud_sync/conversation_snapshot.h"
#include "server/cloud_sync/folder_file_items.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/skill_packages.h"
#include "server/cloud_sync/structured_items.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/local_scan_stage.h"
#include "server/projects/memory_projects.h"
#include "server/projects/memory_sync.h"
#include "server/projects/project_bindings.h"
#include "server/projects/project_identity.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";
constexpr std::size_t kMaxProjectIdBytes = 128;

bool selected(const LocalItemsPassInput& input, std::string_view category) {
  return input.selected_categories.contains(std::string(category));
}

std::string_view updated_at(const json& summary) {
  const std::string* text = json_text_member(summary, "updatedAt");
  return text == nullptr ? std::string_view() : std::string_view(*text);
}

bool pinned(const json& summary) {
  if (!summary.is_object()) return false;
  auto it = summary.find("isPinned");
  return it != summary.end() && it->is_boolean() && it->get<bool>();
}

bool plain_project_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxProjectIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

fs::path default_folder_of(const fs::path& data_home) { return data_home / "defaultFolder"; }

// The cloud project of a conversation's workspace: its binding, else the stored identity, else one derived
// from the folder; bound and written back when it changed.
class ProjectIdentities {
 public:
  ProjectIdentities(file_store::FileStore& store, const LocalItemsPassInput& input,
                    projects::CloudProjectBindings bindings)
      : store_(store), input_(input), bindings_(std::move(bindings)) {}

  Status resolve(file_store::ConversationMeta& meta) {
    if (!meta.authorized_workspace) return {};
    const fs::path workspace = meta.authorized_workspace->root_path;
    if (projects::is_same_directory(workspace, default_folder_of(input_.data_home))) return {};
    file_store::ConversationSourceProject identity;
    if (auto bound = projects::find_binding_for_directory(bindings_, workspace)) {
      identity = {bound->first, bound->second.project_name};
    } else if (meta.source_project &&
               projects::is_valid_project_identity(meta.source_project->id, meta.source_project->name)) {
      identity = *meta.source_project;
    } else {
      identity.name = projects::sanitize_project_name(meta.authorized_workspace->display_name);
      const auto mapped = mapped_bucket(runtime::memory::project_memory_key(workspace));
      identity.id =
          mapped && plain_project_id(*mapped) ? *mapped : "cloud-project-" + Uuid::new_v4().to_string();
    }
    auto existing = bindings_.projects.find(identity.id);
    projects::CloudProjectBinding keep;
    if (existing != bindings_.projects.end() &&
        projects::is_same_directory(existing->second.root_path, workspace))
      keep = existing->second;
    else
      keep = {identity.name, workspace, meta.authorized_workspace->authorized_at};
    const projects::CloudProjectBinding* current =
        existing == bindings_.projects.end() ? nullptr : &existing->second;
    if (current == nullptr || projects::binding_differs(current, keep)) {
      bindings_.projects[identity.id] = std::move(keep);
      changed_ = true;
    }
    if (!meta.source_project || meta.source_project->id != identity.id ||
        meta.source_project->name != identity.name) {
      if (auto written = store_.set_source_project(meta.id, identity); !written) return written;
      meta.source_project = identity;
    }
    return {};
  }

  Status save_if_changed() const {
    if (!changed_) return {};
    return projects::save_project_bindings(input_.user_root, bindings_);
  }

 private:
  std::optional<std::string> mapped_bucket(const std::string& key) {
    if (!mappings_) {
      auto read = projects::read_memory_project_mappings(input_.user_root);
      mappings_ = read ? std::move(*read) : projects::CloudMemoryProjectMappings{};
    }
    auto it = mappings_->buckets.find(key);
    if (it == mappings_->buckets.end()) return std::nullopt;
    return it->second;
  }

  file_store::FileStore& store_;
  const LocalItemsPassInput& input_;
  projects::CloudProjectBindings bindings_;
  std::optional<projects::CloudMemoryProjectMappings> mappings_;
  bool changed_ = false;
};

Status scan_conversations(file_store::FileStore& store, const LocalItemsPassInput& input, LocalScan& scan) {
  const projects::ProjectRoots roots{input.data_home, input.user_root};
  if (auto resolved = projects::resolve_local_project_identity(store, roots); !resolved)
    return fail(resolved.error());
  auto bindings = projects::load_project_bindings(input.user_root);
  if (!bindings) return fail(bindings.error());
  ProjectIdentities identities(store, input, std::move(*bindings));
  auto summaries = file_store::list_conversation_summaries(store.root());
  if (!summaries) return fail(summaries.error());
  std::stable_sort(summaries->begin(), summaries->end(), [](const json& a, const json& b) {
    if (pinned(a) != pinned(b)) return pinned(a);
    return updated_at(a) > updated_at(b);
  });
  for (const auto& summary : *summaries) {
    const std::string* id = json_text_member(summary, "id");
    if (id == nullptr) continue;
    const std::string key = record_logical_key(*id);
    if (!key_filter_allows(input.key_filter, conversation_kind().category, key)) continue;
    if (input.busy_conversation_ids.contains(*id)) {
      scan.skipped_keys.insert(state_key(conversation_kind().category, key));
      scan.held_keys.insert(state_key(conversation_kind().category, key));
      continue;
    }
    auto meta = file_store::load_conversation_meta(store.root(), *id);
    if (!meta) return fail(meta.error());
    if (auto resolved = identities.resolve(*meta); !resolved) return resolved;
    meta->authorized_workspace.reset();
    auto messages = file_store::load_conversation_messages(store.root(), *id);
    if (!messages) return fail(messages.error());
    sharing::rewrite_generated_file_refs(*messages);
    std::string content = conversation_snapshot_bytes(*meta, *messages);
    if (auto size = check_sync_content_size(conversation_kind().category, content.size()); !size) return size;
    scan.items.push_back(make_structured_item(conversation_kind().category, key, meta->title, std::move(content)));
  }
  return identities.save_if_changed();
}

bool inspectable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

Status scan_project_memories(const LocalItemsPassInput& input, LocalScan& scan) {
  const fs::path memories = input.user_root / "project_memories";
  auto bindings = projects::load_project_bindings(input.user_root);
  if (!bindings) return fail(bindings.error());
  auto mappings = projects::read_memory_project_mappings(input.user_root);
  if (!mappings) return fail(mappings.error());
  std::map<std::string, std::string> buckets;
  for (const auto& key : collect_binding_memory_keys(*bindings))
    if (auto project = projects::bound_project_for_memory_key(*bindings, key)) buckets[key] = *project;
  buckets[runtime::memory::project_memory_key(default_folder_of(input.data_home))] = "default";
  bool mappings_changed = false;
  auto entries = list_folder(memories);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (!entry.is_directory || entry.is_link || entry.name.starts_with(".")) continue;
    std::string bucket;
    if (auto it = buckets.find(entry.name); it != buckets.end()) {
      bucket = it->second;
    } else if (auto mapped = mappings->buckets.find(entry.name); mapped != mappings->buckets.end()) {
      bucket = mapped->second;
    } else {
      bucket = legacy_memory_bucket_name(entry.name);
      mappings->buckets[entry.name] = bucket;
      mappings_changed = true;
    }
    if (auto synced =
            projects::sync_project_memories(entry.path, bucket, entry.name, scan.items, input.key_filter);
        !synced)
      return synced;
  }
  const fs::path unlinked = memories / ".cloud-unlinked";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(unlinked, ec))) {
    auto parked = list_folder(unlinked);
    if (!parked) return fail(parked.error());
    const projects::ProjectRoots roots{input.data_home, input.user_root};
    for (const auto& entry : *parked) {
      if (!entry.is_directory || entry.is_link || !plain_project_id(entry.name) ||
          bindings_contain_project(*bindings, entry.name))
        continue;
      const auto older = projects::unlinked_memory_bucket(roots, *bindings, *mappings, entry.name);
      if (auto synced =
              projects::sync_project_memories(entry.path, entry.name, older, scan.items, input.key_filter);
          !synced)
        return synced;
    }
  }
  for (std::string_view copies : {".cloud-conflicts", ".cloud-restored"})
    if (auto collected =
            collect_folder_file_items(memory_kind().category, "project/" + std::string(copies) + "/",
                                      memories / std::string(copies), scan.items, input.key_filter);
        !collected)
      return collected;
  if (mappings_changed)
    if (auto written = projects::write_memory_project_mappings(input.user_root, *mappings); !written)
      TLOG_WARN(kLogTarget,
                "[cloud-sync] failed to persist compatibility memory mappings; continuing with deterministic "
                "in-memory mappings: error={}",
                written.error().full_text());
  return {};
}

}  // namespace

std::vector<std::string> collect_binding_memory_keys(const projects::CloudProjectBindings& bindings) {
  std::vector<std::string> keys;
  for (const auto& [id, binding] : bindings.projects)
    keys.push_back(runtime::memory::project_memory_key(binding.root_path));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool bindings_contain_project(const projects::CloudProjectBindings& bindings, std::string_view id) {
  return bindings.projects.contains(std::string(id));
}

std::string legacy_memory_bucket_name(std::string_view name) { return "legacy_" + sha256_hex(name); }

std::set<std::string> collect_artifact_keys(const std::vector<LocalSyncItem>& items) {
  std::set<std::string> keys;
  for (const auto& item : items)
    if (item.category == artifact_kind().category) keys.insert(item.logical_key);
  return keys;
}

Result<LocalScan> sync_local_items_pass(file_store::FileStore& store, const LocalItemsPassInput& input) {
  LocalScan scan;
  if (selected(input, conversation_kind().category))
    if (auto s = scan_conversations(store, input, scan); !s) return fail(s.error());
  if (selected(input, employee_kind().category))
    if (auto s = append_employee_items(input.data_home, input.user_root, input.key_filter, scan.items); !s)
      return fail(s.error());
  if (selected(input, schedule_kind().category))
    if (auto s = append_schedule_items(input.user_root, input.key_filter, scan.items); !s)
      return fail(s.error());
  if (selected(input, skill_kind().category))
    if (auto s = scan_skill_packages(input.user_root / "skills",
                                     input.user_root / "cloud-storage" / "skill-packages", scan.items,
                                     input.key_filter);
        !s)
      return fail(s.error());
  if (selected(input, memory_kind().category)) {
    if (inspectable(input.user_root / "project_memories"))
      if (auto s = scan_project_memories(input, scan); !s) return fail(s.error());
    if (auto s =
            collect_folder_file_items(memory_kind().category, "cognitive/", projects::shared_cognitive_dir(input.user_root),
                                      scan.items, input.key_filter);
        !s)
      return fail(s.error());
  }
  if (selected(input, artifact_kind().category)) {
    if (auto s = collect_folder_file_items(artifact_kind().category, "", input.user_root / "downloads", scan.items,
                                           input.key_filter);
        !s)
      return fail(s.error());
    if (auto s =
            scan_generated_artifacts(store, collect_artifact_keys(scan.items), scan.items, scan.skipped_keys,
                                     scan.held_keys, input.busy_conversation_ids, input.key_filter);
        !s)
      return fail(s.error());
  }
  return scan;
}

Status confirm_local_unchanged(file_store::FileStore& store, const fs::path& data_home,
                               const fs::path& user_root, std::string_view key,
                               const std::optional<std::string>& expected_sha256) {
  const auto feed = key.find('\n');
  if (feed == std::string_view::npos) return fail("云同步状态键无效");
  auto item = rescan_local_item(store, data_home, user_root, {std::string(key.substr(0, feed))}, key);
  if (!item) return fail(item.error());
  const std::optional<std::string> now =
      *item ? std::optional<std::string>((*item)->content_sha256) : std::nullopt;
  if (now == expected_sha256) return {};
  return fail("同步期间本地内容已变化，云端更新已延后应用");
}

std::set<std::string> busy_conversation_ids(const std::set<std::string>& busy_keys) {
  std::set<std::string> ids;
  for (const auto& key : busy_keys)
    if (item_key_category(key) == conversation_kind().category)
      ids.insert(key.substr(conversation_kind().category.size() + 1));
  return ids;
}

projects::LocalScanPasses local_scan_passes(std::shared_ptr<file_store::FileStore> store) {
  projects::LocalScanPasses passes;
  passes.local_items = [store](const projects::LocalScanInput& input) -> Result<LocalScan> {
    return sync_local_items_pass(*store,
                                 {input.roots.home_root, input.roots.user_root, input.enabled_categories,
                                  busy_conversation_ids(input.busy_keys), input.selection});
  };
  passes.conversation_artifacts = [store](const projects::LocalScanInput& input) -> Result<std::size_t> {
    auto indexed =
        sync_conversation_artifacts(*store, input.roots.home_root, busy_conversation_ids(input.busy_keys));
    if (!indexed) return fail(indexed.error());
    return static_cast<std::size_t>(*indexed);
  };
  return passes;
}

Result<std::optional<LocalSyncItem>> rescan_local_item(file_store::FileStore& store,
                                                       const fs::path& data_home, const fs::path& user_root,
                                                       const std::set<std::string>& selected_categories,
                                                       std::string_view key) {
  // The filter keeps only the item asked for; what the pass reports for that key is the same either way.
  LocalItemsPassInput input{
      data_home, user_root, selected_categories, {}, std::set<std::string>{std::string(key)}};
  auto scan = sync_local_items_pass(store, input);
  if (!scan) return fail(scan.error());
  for (auto& item : scan->items)
    if (local_item_key(item) == key) return std::optional<LocalSyncItem>(std::move(item));
  return std::optional<LocalSyncItem>();
}

}  // namespace tarvo::server::cloud_sync
