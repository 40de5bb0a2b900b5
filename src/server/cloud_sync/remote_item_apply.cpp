/*
 * Puts one cloud item's downloaded content on this device and answers the hash to record for it.
 * Content held in memory goes through the apply hook of the item's category; a downloaded file
 * goes through that category's install hook or, lacking one, is copied to the item's target path.
 * A category without a kind record is an error for bytes, but a file of such a category is still
 * placed. No state is kept between calls: store, paths and item are passed in each time, and after
 * bytes are applied the fingerprint is asked for only once the hook has succeeded.
 */
#include "server/cloud_sync/remote_item_apply.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/record_copy_ids.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/projects/cloud_item_paths.h"
#include "server/projects/memory_project_link.h"
#include "server/projects/memory_projects.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "app_lib::server::cloud_sync";

projects::ProjectRoots roots_of(const UserScopePaths& paths) { return {paths.data_home, paths.user_root}; }

}  // namespace

Status write_bytes_into_target(const fs::path& target, std::string_view bytes) {
  // A bare name such as "a.md" has an empty parent path and is refused before anything is created.
  if (!target.has_parent_path() || target.parent_path().empty()) return fail("目标路径无父目录");
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // An extension that is not valid UTF-8 counts as none; this affects only the temporary's name,
  // the target keeps its own.
  const std::string extension =
      unicode::is_valid_utf8(target.extension().native()) ? target.extension().string() : std::string();
  fs::path temporary = target;
  // "notes.md" gives "notes.md.cloud-sync.tmp" and "README" gives "README..cloud-sync.tmp", both
  // beside the target. Keep the ending: scan_skill_copy_folders skips files by it.
  temporary.replace_extension(extension.empty() ? std::string("..cloud-sync.tmp")
                                                : extension + ".cloud-sync.tmp");
  {
    // The inner scope ends the file object's life before the replace below moves the temporary
    // over the target.
    auto file = platform::File::create_truncate(temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(bytes); !written) return written;
  }
  return platform::replace_file(temporary, target);
}

Status refresh_project_memory_index(const UserScopePaths& paths, std::string_view memory_key) {
  std::string_view key = memory_key;
  if (auto copy = projects::split_project_memory_copy_key(key)) key = copy->rest;
  if (!key.starts_with("project-v2/")) return {};
  // 11 is the length of "project-v2/". For "project-v2/abc/notes.md" the rest is "abc/notes.md"
  // and the project part "abc"; a key with no second slash or an empty project part is left alone
  // and counts as success.
  const std::string_view rest = key.substr(11);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  auto location = projects::resolve_project_memory_location(roots_of(paths), rest.substr(0, slash));
  if (!location) return fail(location.error());
  std::error_code ec;
  // Without a memory folder there is nothing to index, so this too is success and creates nothing.
  if (!fs::is_directory(location->memory_dir, ec)) return {};
  return projects::refresh_memory_index(location->memory_dir, location->workspace_dir);
}

Result<fs::path> write_item_file(const UserScopePaths& paths, const RemoteItem& item,
                                 std::string_view content) {
  auto target = projects::file_item_target(roots_of(paths), item);
  if (!target) return fail(target.error());
  if (auto written = write_bytes_into_target(*target, content); !written) return fail(written.error());
  return target;
}

Result<fs::path> place_downloaded_file(const UserScopePaths& paths, const RemoteItem& item,
                                       const fs::path& file) {
  auto target = projects::file_item_target(roots_of(paths), item);
  if (!target) return fail(target.error());
  if (auto copied = projects::replace_into_target_dir(file, *target); !copied) return fail(copied.error());
  return target;
}

Result<std::string> local_content_fingerprint(storage::file_store::FileStore& store,
                                              const UserScopePaths& paths, const RemoteItem& item) {
  const SyncItemKind* kind = find_sync_item_kind(item.category);
  // Only a record kind with a fingerprint hook is read back from this device; an unknown category
  // falls through to the item's own hash.
  if (kind != nullptr && kind->record && kind->record_fingerprint != nullptr) {
    auto local_id = local_record_id(item.logical_key);
    if (!local_id) return fail(local_id.error());
    return kind->record_fingerprint(store, paths, *local_id);
  }
  return item.content_sha256;
}

Result<std::string> install_cloud_skill_dir(storage::file_store::FileStore& store,
                                            const UserScopePaths& paths, const RemoteItem& item,
                                            const cloud_storage::DownloadedItemContent& content) {
  if (const auto* bytes = std::get_if<cloud_storage::DownloadedBytes>(&content))
    return apply_remote_item(store, paths, item, bytes->bytes);
  // std::get throws on another alternative, so the bytes case has to be handled before this point.
  const fs::path& file = std::get<cloud_storage::DownloadedPath>(content).path;
  const SyncItemKind* kind = find_sync_item_kind(item.category);
  if (kind != nullptr && kind->install_file != nullptr) {
    if (auto installed = kind->install_file(store, paths, item, file); !installed)
      return fail(installed.error());
  } else if (auto placed = place_downloaded_file(paths, item, file); !placed) {
    return fail(placed.error());
  }
  return item.content_sha256;
}

Result<std::string> apply_remote_item(storage::file_store::FileStore& store, const UserScopePaths& paths,
                                      const RemoteItem& item, std::string_view content) {
  // Copies are only logged here; they take the same path as any other item.
  if (is_conflict_or_restore_copy(item))
    TLOG_DEBUG(kLogTarget, "[cloud-sync] applying preserved conflict item {} as its own logical item",
               item.id);
  const SyncItemKind* kind = find_sync_item_kind(item.category);
  if (kind == nullptr || kind->apply == nullptr) return fail("不支持的云同步类别：" + item.category);
  if (auto applied = kind->apply(store, paths, item, content); !applied) return fail(applied.error());
  // Must follow the apply: a record's fingerprint is computed from the local record the hook has
  // just written.
  return local_content_fingerprint(store, paths, item);
}

}  // namespace tarvo::server::cloud_sync
