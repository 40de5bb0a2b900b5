/*
 * Runs the registered item kinds one after another over the user's file store and gathers what
 * they report into one LocalScan. The pass serves two ends: in full for a sync cycle, and narrowed
 * by a key filter to a single item, whose hash is compared again before a cloud change is written
 * locally. The stage callbacks wrap this pass and the artifact backfill, and both first reduce the
 * busy state keys to bare conversation ids. The other functions are small rules on project ids,
 * project bindings and memory bucket names.
 */
#include "server/cloud_sync/local_items_pass.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/memory/project_memory.h"
#include "server/cloud_sync/sync_item_kind.h"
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

constexpr std::size_t kMaxProjectIdBytes = 128;

bool selected(const LocalItemsPassInput& input, std::string_view category) {
  return input.selected_categories.contains(std::string(category));
}

}  // namespace

bool plain_project_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxProjectIdBytes) return false;
  // Written as ASCII ranges because isalnum depends on the locale and is undefined for negative
  // char values. Accepted characters are one byte long, so the byte limit is a character limit
  // too: "proj_1-x" passes, "a.b" does not.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

fs::path default_folder_of(const fs::path& data_home) { return data_home / "defaultFolder"; }

std::vector<std::string> collect_binding_memory_keys(const projects::CloudProjectBindings& bindings) {
  std::vector<std::string> keys;
  for (const auto& [id, binding] : bindings.projects)
    keys.push_back(runtime::memory::project_memory_key(binding.root_path));
  // std::unique drops only neighbouring duplicates, so the sort has to come first; two projects
  // bound to the same root path then yield one key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool bindings_contain_project(const projects::CloudProjectBindings& bindings, std::string_view id) {
  return bindings.projects.contains(std::string(id));
}

// The digest keeps the length fixed at 7 + 64 = 71 characters, whatever characters the name holds.
std::string legacy_memory_bucket_name(std::string_view name) { return "legacy_" + sha256_hex(name); }

Result<LocalScan> sync_local_items_pass(file_store::FileStore& store, const LocalItemsPassInput& input) {
  LocalScan scan;
  std::vector<const SyncItemKind*> kinds = sync_item_kinds();
  // Kinds at the same position keep the order in which they are registered. The order matters
  // because the collectors all write into the same scan, so a later one receives what the earlier
  // ones left there.
  std::stable_sort(kinds.begin(), kinds.end(), [](const SyncItemKind* a, const SyncItemKind* b) {
    return a->local_scan_position < b->local_scan_position;
  });
  // A kind without a collector has nothing to scan and is passed over. The first error drops the
  // items gathered so far.
  for (const SyncItemKind* kind : kinds)
    if (kind->collect_local && selected(input, kind->category))
      if (auto s = kind->collect_local(store, input, scan); !s) return fail(s.error());
  return scan;
}

Status confirm_local_unchanged(file_store::FileStore& store, const fs::path& data_home,
                               const fs::path& user_root, std::string_view key,
                               const std::optional<std::string>& expected_sha256) {
  // The first line feed ends the category, so only that one category is scanned, while the whole
  // key still serves as the filter.
  const auto feed = key.find('\n');
  if (feed == std::string_view::npos) return fail("云同步状态键无效");
  auto item = rescan_local_item(store, data_home, user_root, {std::string(key.substr(0, feed))}, key);
  if (!item) return fail(item.error());
  // An item that is gone becomes an empty optional, so a single comparison covers the cases: gone
  // on both sides passes, gone on one side fails, and two hashes must be equal.
  const std::optional<std::string> now =
      *item ? std::optional<std::string>((*item)->content_sha256) : std::nullopt;
  if (now == expected_sha256) return {};
  return fail("同步期间本地内容已变化，云端更新已延后应用");
}

std::set<std::string> busy_conversation_ids(const std::set<std::string>& busy_keys) {
  std::set<std::string> ids;
  // Keys of categories that runs do not hold are left out. For "conversation\nc7" the category has
  // 12 characters, so the id starts at 13, past the line feed, and "c7" is kept.
  for (const auto& key : busy_keys)
    if (const std::string_view category = item_key_category(key); is_held_by_runs(category))
      ids.insert(key.substr(category.size() + 1));
  return ids;
}

projects::LocalScanPasses local_scan_passes(std::shared_ptr<file_store::FileStore> store) {
  projects::LocalScanPasses passes;
  // The callback captures the shared pointer by value, which keeps the store alive for as long as
  // the callback exists.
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
  // The busy set in the input is empty, so a conversation that is running right now is not left
  // out on that ground.
  auto scan = sync_local_items_pass(store, input);
  if (!scan) return fail(scan.error());
  // The key is compared here as well instead of taking the first item. Moving the item out is fine
  // because the scan is discarded on return.
  for (auto& item : scan->items)
    if (local_item_key(item) == key) return std::optional<LocalSyncItem>(std::move(item));
  return std::optional<LocalSyncItem>();
}

}  // namespace tarvo::server::cloud_sync
