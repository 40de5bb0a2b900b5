/*
 * Keeps the agreed copy of an item in a file named after the hash of its state key, and builds the
 * record that goes with it. write_sync_base drives the rest: it prepares the folder and both
 * paths, fills the temporary file, swaps it over the base and only then touches the SyncState.
 * That state changes in memory alone; saving it is left to the caller.
 */
#include "server/cloud_sync/sync_base.h"

#include <system_error>

#include "common/sha256.h"
#include "platform/files.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

// The hash gives a name of fixed length made of hex digits, whatever characters the key holds.
fs::path sync_base_path(const fs::path& user_root, std::string_view state_key) {
  return user_root / "cloud-storage" / "bases" / (sha256_hex(state_key) + ".bin");
}

SyncedItem synced_item_from(const RemoteItem& item, std::string local_fingerprint) {
  SyncedItem record;
  record.item_id = item.id;
  record.revision = item.revision;
  record.content_sha256 = item.content_sha256;
  record.local_content_sha256 = std::move(local_fingerprint);
  record.has_conflict = item.has_conflict;
  record.copy_kind = effective_copy_kind(item);
  record.relationship_fingerprint = relationship_fingerprint(item);
  return record;
}

Result<SyncBaseFiles> prepare_sync_base(const fs::path& user_root, std::string_view state_key) {
  SyncBaseFiles files{sync_base_path(user_root, state_key), {}};
  if (!files.base.has_parent_path() || files.base.parent_path().empty())
    return fail("云同步基线路径无父目录");
  std::error_code ec;
  fs::create_directories(files.base.parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // Appending to the full path keeps the temporary in the base's own folder, so the replace never
  // has to cross file systems.
  files.temporary = files.base;
  files.temporary += ".tmp";
  return files;
}

Status write_sync_base(const fs::path& user_root, SyncState& state, std::string state_key,
                       const RemoteItem& item, std::string_view content, std::string local_fingerprint) {
  auto files = prepare_sync_base(user_root, state_key);
  if (!files) return fail(files.error());
  {
    // The block ends the File object's life before the replace below runs.
    auto file = platform::File::create_truncate(files->temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(content); !written) return written;
  }
  // The platform replace syncs the file before the rename: a crash never leaves an empty base behind.
  if (auto replaced = platform::replace_file(files->temporary, files->base); !replaced) return replaced;
  // Every failure above returns first, so no record is made for a base that was not replaced. An
  // older record under the key is overwritten.
  state.items[std::move(state_key)] = synced_item_from(item, std::move(local_fingerprint));
  return {};
}

}  // namespace tarvo::server::cloud_sync
