#include "server/cloud_sync/item_commit.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/remote_deletion.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_base.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_entry_file.h"
#include "server/projects/memory_project_link.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;

namespace {

void insert_record(SyncState& state, const std::string& key, const RemoteItem& remote,
                   std::string local_hash) {
  state.items[key] = synced_item_from(remote, std::move(local_hash));
}

}  // namespace

Status write_verified_sync_base(const fs::path& user_root, std::string_view key, const fs::path& source,
                                std::string_view expected_sha256) {
  auto files = prepare_sync_base(user_root, key);
  if (!files) return fail(files.error());
  std::error_code ec;
  fs::copy_file(source, files->temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // The copy is what gets hashed: the base holds exactly the bytes that were checked.
  auto hash = projects::sha256_file_hex(files->temporary);
  if (!hash) return fail(hash.error());
  if (*hash != expected_sha256) {
    fs::remove(files->temporary, ec);
    return fail("同步文件在处理期间发生变化，将在下一轮重试");
  }
  return platform::replace_file(files->temporary, files->base);
}

Status commit_downloaded_file(const UserScopePaths& paths, SyncState& state, const std::string& key,
                              const RemoteItem& remote, const LocalSyncItem& local) {
  if (!local.local_path) {
    if (auto written =
            write_sync_base(paths.user_root, state, key, remote, local.content, local.content_sha256);
        !written)
      return written;
  } else {
    if (auto verified =
            write_verified_sync_base(paths.user_root, key, *local.local_path, local.content_sha256);
        !verified)
      return verified;
    insert_record(state, key, remote, local.content_sha256);
  }
  return write_managed_execution_marker(paths.user_root, remote.category, record_id_here(remote));
}

Status commit_downloaded_bytes(const UserScopePaths& paths, SyncState& state, const std::string& key,
                               const RemoteItem& remote, const cloud_storage::DownloadedItemContent& content,
                               const std::string& local_fingerprint) {
  if (const auto* bytes = std::get_if<cloud_storage::DownloadedBytes>(&content)) {
    if (auto written = write_sync_base(paths.user_root, state, key, remote, bytes->bytes, local_fingerprint);
        !written)
      return written;
    return write_managed_execution_marker(paths.user_root, remote.category, record_id_here(remote));
  }
  const auto& file = std::get<cloud_storage::DownloadedPath>(content);
  if (auto verified = write_verified_sync_base(paths.user_root, key, file.path, remote.content_sha256);
      !verified)
    return verified;
  insert_record(state, key, remote, local_fingerprint);
  return {};
}

Result<std::vector<std::string>> apply_downloaded_item(file_store::FileStore& store,
                                                       const UserScopePaths& paths, SyncState& state,
                                                       const std::string& key, const LocalSyncItem& local,
                                                       const RemoteItem& copy) {
  const SyncItemKind* local_kind = find_sync_item_kind(local.category);
  std::vector<std::string> dropped;
  if (local_kind != nullptr && local_kind->copy_dropped_keys != nullptr) {
    auto keys = local_kind->copy_dropped_keys(store, local, copy);
    if (!keys) return fail(keys.error());
    dropped = std::move(*keys);
  }
  if (local.artifact)
    if (auto keyed = store.set_generated_file_logical_key(
            local.artifact->artifact_id, local.artifact->parent_logical_key, copy.logical_key);
        !keyed)
      return fail(keyed.error());
  std::string hash;
  std::optional<fs::path> target;
  if (!local.local_path) {
    auto applied = apply_remote_item(store, paths, copy, local.content);
    if (!applied) return fail(applied.error());
    hash = std::move(*applied);
  } else {
    auto placed = projects::file_item_target({paths.data_home, paths.user_root}, copy);
    if (!placed) return fail(placed.error());
    target = *placed;
    if (auto copied = projects::replace_into_target_dir(*local.local_path, *target); !copied)
      return fail(copied.error());
    if (const SyncItemKind* copy_kind = find_sync_item_kind(copy.category);
        copy_kind != nullptr && copy_kind->copy_file_placed != nullptr)
      if (auto linked = copy_kind->copy_file_placed(store, paths, local, copy, *target); !linked)
        return fail(linked.error());
    hash = copy.content_sha256;
  }
  if (local_kind != nullptr && local_kind->copy_moved != nullptr) {
    auto moved = local_kind->copy_moved(store, paths, local, copy);
    if (!moved) return fail(moved.error());
    if (*moved) hash = std::move(**moved);
  }
  if (auto removed = apply_remote_deletion(store, paths, local, true); !removed) return fail(removed.error());
  state.items.erase(key);
  remove_cloud_base_snapshot(paths.user_root, key);
  for (const auto& artifact_key : dropped) {
    state.items.erase(artifact_key);
    state.pending_uploads.erase(artifact_key);
    remove_cloud_base_snapshot(paths.user_root, artifact_key);
  }
  const std::string copy_key = state_key(copy.category, copy.logical_key);
  if (!target) {
    if (auto written = write_sync_base(paths.user_root, state, copy_key, copy, local.content, hash); !written)
      return fail(written.error());
  } else {
    if (auto verified = write_verified_sync_base(paths.user_root, copy_key, *target, copy.content_sha256);
        !verified)
      return fail(verified.error());
    insert_record(state, copy_key, copy, hash);
  }
  if (auto marked = write_managed_execution_marker(paths.user_root, copy.category, record_id_here(copy));
      !marked)
    return fail(marked.error());
  return dropped;
}

}  // namespace tarvo::server::cloud_sync
