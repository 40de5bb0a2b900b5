#pragma once
// The local items pass: everything of the active user that the cloud sync may upload, one item per
// conversation, employee, schedule, skill package or copy, memory file and artifact file, in that category
// order and restricted to the selected categories. Any error fails the whole pass; nothing partial is
// returned. Blocking: it runs on a worker of the local scan.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_sync_item.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::projects {
struct CloudProjectBindings;
struct LocalScanPasses;
}  // namespace tarvo::server::projects

namespace tarvo::server::cloud_sync {

struct LocalItemsPassInput {
  std::filesystem::path data_home;
  std::filesystem::path user_root;
  std::set<std::string> selected_categories;
  std::set<std::string> busy_conversation_ids;
  KeyFilter key_filter;
};

// Items in the order the steps produce them; `skipped_keys` holds the retained keys (busy conversations and
// artifacts left out now), `held_keys` the busy keys. The other members are left for the local scan job.
Result<LocalScan> sync_local_items_pass(storage::file_store::FileStore& store,
                                        const LocalItemsPassInput& input);

// The item of one state key as a full pass with no busy conversations would report it; none when nothing
// produces that key.
Result<std::optional<LocalSyncItem>> rescan_local_item(storage::file_store::FileStore& store,
                                                       const std::filesystem::path& data_home,
                                                       const std::filesystem::path& user_root,
                                                       const std::set<std::string>& selected_categories,
                                                       std::string_view key);

// The conversation ids among busy state keys ("conversation\n<id>").
std::set<std::string> busy_conversation_ids(const std::set<std::string>& busy_keys);

// The local scan stage's passes over the user's file store: the conversation artifact backfill and this
// pass, both given the stage's roots, categories, busy keys and selection.
projects::LocalScanPasses local_scan_passes(std::shared_ptr<storage::file_store::FileStore> store);

// Before a local write: the item of the key scanned again must still have the hash the cycle's scan saw
// (both absent counts as unchanged). "云同步状态键无效" for a key without a line feed,
// "同步期间本地内容已变化，云端更新已延后应用" on a change. Blocking: the cycle runs it on a worker.
Status confirm_local_unchanged(storage::file_store::FileStore& store, const std::filesystem::path& data_home,
                               const std::filesystem::path& user_root, std::string_view key,
                               const std::optional<std::string>& expected_sha256);

// The data home's default folder, whose conversations and memories belong to no project.
std::filesystem::path default_folder_of(const std::filesystem::path& data_home);
// Letters, digits, "_" and "-" only, 1 to 128 bytes.
bool plain_project_id(std::string_view id);
std::vector<std::string> collect_binding_memory_keys(const projects::CloudProjectBindings& bindings);
bool bindings_contain_project(const projects::CloudProjectBindings& bindings, std::string_view id);
// "legacy_" + SHA-256 hex of the name.
std::string legacy_memory_bucket_name(std::string_view name);

}  // namespace tarvo::server::cloud_sync
