#include "server/cloud_sync/remote_deletion.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/agenda/agenda_store.h"
#include "server/artifact_links.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/sync_state.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;

namespace {

Status remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed, never followed
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::os(ec.message(), ec.value()));
  return {};
}

// The conflict, managed and local execution markers of an employee or schedule.
Status remove_execution_markers(const fs::path& user_root, std::string_view type, std::string_view id) {
  if (auto removed = remove_file_if_exists(execution_conflict_marker_path(user_root, type, id)); !removed)
    return removed;
  if (auto removed = remove_file_if_exists(managed_execution_marker_path(user_root, type, id)); !removed)
    return removed;
  return clear_local_execution_marker(user_root, type, id);
}

Status delete_skill(const UserScopePaths& paths, const LocalSyncItem& item, const std::string& key) {
  if (item.local_path && projects::infer_copy_kind_from_key("skill", key))
    return remove_file_if_exists(*item.local_path);
  auto target = projects::safe_join_cloud_path(paths.user_root / "skills", key);
  if (!target) return fail(target.error());
  if (key.find('/') != std::string::npos) return remove_file_if_exists(*target);
  return remove_tree(*target);
}

Status delete_memory(const UserScopePaths& paths, const std::string& key) {
  auto place = projects::cloud_memory_item_path({paths.data_home, paths.user_root}, key);
  if (!place) return fail(place.error());
  auto target = projects::safe_join_cloud_path(place->base, place->relative);
  if (!target) return fail(target.error());
  if (auto removed = remove_file_if_exists(*target); !removed) return removed;
  return refresh_project_memory_index(paths, key);
}

Status delete_artifact(file_store::FileStore& store, const UserScopePaths& paths, const LocalSyncItem& item,
                       const std::string& key, bool keep_generated) {
  if (item.artifact) {
    if (keep_generated) return {};
    if (auto refs =
            remove_conversation_artifact_refs(store, paths.data_home, item.artifact->parent_logical_key,
                                              item.artifact->artifact_id, item.artifact->artifact_path);
        !refs)
      return refs;
    if (item.local_path)
      if (auto removed = remove_unreferenced_artifact_file(store, *item.local_path); !removed) return removed;
    if (item.artifact->artifact_path)
      return remove_unreferenced_artifact_file(store, *item.artifact->artifact_path);
    return {};
  }
  if (item.local_path) return remove_file_if_exists(*item.local_path);
  auto target = projects::safe_join_cloud_path(paths.user_root / "downloads", key);
  if (!target) return fail(target.error());
  return remove_file_if_exists(*target);
}

}  // namespace

Status remove_unreferenced_artifact_file(file_store::FileStore& store, const fs::path& file) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return remove_file_if_exists(file);
  auto summaries = file_store::list_conversation_summaries(store.root());
  if (!summaries) return fail(summaries.error());
  for (const auto& summary : *summaries) {
    const std::string* id = json_text_member(summary, "id");
    if (id == nullptr) continue;
    auto views = file_store::list_latest_generated_files(store.root(), *id);
    if (!views) return fail(views.error());
    for (const auto& view : *views)
      if (generated_view_local_file(view, store.root() / "conversations" / *id) == canonical) return {};
  }
  return remove_file_if_exists(canonical);
}

Status apply_remote_deletion(file_store::FileStore& store, const UserScopePaths& paths,
                             const LocalSyncItem& item, bool keep_generated) {
  const std::string& key = item.original_logical_key ? *item.original_logical_key : item.logical_key;
  if (item.category == "skill") return delete_skill(paths, item, key);
  if (item.category == "memory") return delete_memory(paths, key);
  if (item.category == "employee" || item.category == "schedule") {
    // The key names a folder or a file under the user root: "" or ".." would name far more than the item.
    auto id = local_record_id(item.logical_key);
    if (!id) return fail(id.error());
    if (item.category == "employee") {
      if (auto removed = remove_tree(paths.user_root / "employees" / *id); !removed) return removed;
    } else {
      auto deleted =
          runtime::agenda::delete_agenda_item(runtime::agenda::agenda_store_at(paths.user_root), *id);
      if (!deleted) return fail(deleted.error());
    }
    return remove_execution_markers(paths.user_root, item.category, *id);
  }
  if (item.category == "artifact") return delete_artifact(store, paths, item, key, keep_generated);
  if (item.category == "conversation") {
    auto id = local_record_id(item.logical_key);
    if (!id) return fail(id.error());
    return store.delete_conversation(*id);
  }
  return {};
}

}  // namespace tarvo::server::cloud_sync
