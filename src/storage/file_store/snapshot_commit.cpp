/*
 * Replaces one conversation's live files with a given meta record and message list, or puts the
 * earlier bytes back. The commit takes the writer mutex, clears any leftover transaction, copies
 * the current files into the transaction folder, writes the manifest, rewrites the live files, and
 * then writes `committed`. Recovery works from that folder alone: the presence of `committed`,
 * `manifest.json` and the listed backups tells it whether to keep the new files or restore the old
 * ones. The commit also calls recovery as its own rollback, so a failed write and an interrupted
 * run are undone by the same code.
 */
#include "storage/file_store/snapshot_commit.h"

#include <algorithm>
#include <system_error>

#include "common/json.h"
#include "common/json_record.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/deleted_conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "storage/text_io.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

fs::path conversation_snapshot_transaction_dir(const fs::path& root) {
  return root / "cloud-storage" / "conversation-snapshot-transaction";
}

// The position in this array ties three things together: entries[i], the file backup-i and
// existing_files[i] in the manifest. Position 4, for example, is messages.jsonl, saved as
// backup-4. Reordering the list would make recovery restore a folder left by an earlier run into
// the wrong files.
std::array<fs::path, kSnapshotEntryCount> conversation_snapshot_entries(
    const fs::path& root, const ConversationId& conversation_id) {
  const fs::path dir = conversation_dir(root, conversation_id);
  return {root / "index.json",   root / "index.json.bak", dir / "conv.json",
          dir / "conv.json.bak", dir / "messages.jsonl",  dir / "messages.snapshot-current"};
}

// Recovery also passes the id read from the manifest through this check, before the id becomes
// part of paths that are overwritten or deleted. An id of 128 bytes passes and one of 129 fails.
Result<ConversationId> validate_cloud_conversation_id(std::string_view id) {
  auto checked = ConversationId::parse(id);
  if (!checked || id.size() > 128) return fail("invalid cloud conversation id");
  return checked;
}

Status write_snapshot_file(const fs::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) return fail("snapshot target has no parent");
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  // The temporary sits in the target's own folder, so the final move stays within one directory.
  // Until that move the target keeps its old content, whichever step fails.
  const fs::path temp = parent / (target.filename().string() + ".snapshot-transaction.tmp");
  auto file = platform::File::create_truncate(temp);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  // The bytes must reach the disk before the move. Otherwise a crash could leave the target name
  // pointing at incomplete content, and recovery relies on backups and the manifest being whole.
  if (auto synced = file->sync(); !synced) return synced;
  file->close();
  return platform::replace_file(temp, target);
}

Status remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(platform::os_error(ec.value()));
  return {};
}

Status remove_dir_all_if_exists(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not what it points to, so a dangling symlink still counts as
  // something to remove.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // The path may vanish between the check above and this call, so a not-found error counts as
  // success too.
  if (auto removed = platform::remove_tree(path); !removed && !platform::is_not_found(removed.error()))
    return removed;
  return {};
}

namespace {

// A dangling symlink counts as present and a lookup that fails counts as absent. The left operand
// runs first, so `ec` is already set when it is tested.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

fs::path backup_path(const fs::path& tx, std::size_t position) {
  return tx / ("backup-" + std::to_string(position));
}

// A write of `bytes` through "<name>.tmp" and a replace, for the live files of the conversation.
Status write_through_tmp(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  const fs::path temp = with_appended_extension(target, "tmp");
  auto file = platform::File::create_truncate(temp);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  file->close();
  return platform::replace_file(temp, target);
}

// Lifts a plain status into the store's error type, so that the steps of write_live_files can all
// return the same kind of failure. The commit turns it back with to_error().
StoreResult<void> io(Status status) {
  if (!status) return fail(FileStoreError::io(status.error()));
  return {};
}

// Changes the live files one after another, so a failure partway leaves a mixture of old and new.
// It undoes nothing itself: the caller must already have a complete manifest and must roll back on
// error.
StoreResult<void> write_live_files(const fs::path& root, const ConversationId& id,
                                   const ConversationMeta& meta, const std::vector<StoredMessage>& messages) {
  const fs::path dir = conversation_dir(root, id);
  for (const char* sub : {"uploads", "generated", "notes"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())));
  }
  if (auto written = io(write_conversation_meta(conversation_meta_path(root, id), meta)); !written)
    return written;
  auto index = read_global_index(root);
  if (!index) return fail(FileStoreError::io(index.error()));
  // The old entry is dropped before the new one is added, so the id appears once however many
  // entries it had. The conversation moves to the end of the index.
  std::erase_if(*index, [&](const auto& e) { return e.id == id.str(); });
  index->push_back(index_entry_from_meta(meta));
  if (auto written = io(write_global_index(global_index_path(root), *index)); !written) return written;
  // One message with a foreign id rejects the whole snapshot. conv.json and the index are already
  // rewritten by now, so this failure also depends on the caller's rollback.
  if (std::any_of(messages.begin(), messages.end(),
                  [&](const auto& m) { return m.conversation_id != id.str(); }))
    return fail(FileStoreError::invalid_structure("cloud message conversation id mismatch"));
  // Each message becomes its JSON, the commit marker and a line break. The text is built in full
  // before the file is touched, and an empty message list gives an empty file.
  std::string buffer;
  for (const auto& message : messages) {
    // An exception leaving this function would skip the rollback in the commit, so it is turned
    // into an error value here.
    try {
      buffer += stored_message_json(message);
    } catch (const std::exception& e) {
      return fail(FileStoreError::io(invalid_data(e.what())));
    }
    buffer += kCommitMarker;
    buffer += '\n';
  }
  if (auto written = io(write_through_tmp(messages_jsonl_path(root, id), buffer)); !written) return written;
  return io(write_through_tmp(snapshot_marker_path(root, id), "v1"));
}

// Ends a transaction folder in the one order that every crash leaves recoverable: manifest.json first (a
// folder without it is only removed), `committed` last, so no later state ever asks for a backup that is
// already gone. A directory-order removal could drop `committed` before the backups.
Status remove_transaction_dir(const fs::path& tx) {
  if (!exists_here(tx)) return {};
  if (auto removed = remove_file_if_exists(tx / "manifest.json"); !removed) return removed;
  // Makes the manifest's removal durable before any backup goes. EINVAL is tolerated because some
  // file systems do not support syncing a directory.
  if (auto synced = platform::sync_file(tx); !synced && synced.error().os_code() != EINVAL) return synced;
  std::error_code ec;
  std::vector<fs::path> rest;
  // Paths are gathered first and removed afterwards, so the folder does not change while it is
  // being iterated. A failed increment ends the loop, which is why `ec` is tested after it.
  for (fs::directory_iterator it(tx, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "committed") rest.push_back(it->path());
  if (ec) return fail(platform::os_error(ec.value()));
  for (const auto& path : rest)
    if (auto removed = remove_dir_all_if_exists(path); !removed) return removed;
  if (auto removed = remove_file_if_exists(tx / "committed"); !removed) return removed;
  return remove_dir_all_if_exists(tx);
}

// True when every backup the manifest lists is there. Backups are complete before the manifest is written,
// so a listed backup that is missing means the transaction had ended (committed or rolled back) and only
// the removal of its folder was cut short, by this order's predecessor that removed in directory order.
bool backups_complete(const fs::path& tx, const ConversationSnapshotTransaction& manifest) {
  // With existing_files starting true, false, true, the files backup-0 and backup-2 must exist,
  // while backup-1 is not expected. The caller has already checked the length of the list.
  for (std::size_t i = 0; i < manifest.existing_files.size(); ++i)
    if (manifest.existing_files[i] && !exists_here(backup_path(tx, i))) return false;
  return true;
}

Error joined(const Error& first, std::string_view between, const Error& second) {
  return Error(first.full_text() + std::string(between) + second.full_text());
}

}  // namespace

// Can be run again after being cut short: while the manifest and backups remain, another run
// writes the same old bytes once more. The folder is taken away after every entry has been
// restored.
Status recover_conversation_snapshot_transaction(const fs::path& root) {
  const fs::path tx = conversation_snapshot_transaction_dir(root);
  if (!exists_here(tx)) return {};
  // The marker means the new files are complete, so they stay and just the folder goes.
  if (exists_here(tx / "committed")) return remove_transaction_dir(tx);
  // The commit writes the manifest before it touches a live file, so without one there is nothing
  // to undo.
  if (!exists_here(tx / "manifest.json")) return remove_transaction_dir(tx);
  auto text = read_file_bytes(tx / "manifest.json");
  if (!text) return fail(text.error());
  auto manifest = from_json_text<ConversationSnapshotTransaction>(*text);
  if (!manifest) return fail(Error("invalid conversation snapshot transaction manifest", manifest.error()));
  const auto id = validate_cloud_conversation_id(manifest->conversation_id);
  if (!id) return fail(id.error());
  const auto entries = conversation_snapshot_entries(root, *id);
  // The length must match before the loops below use positions in existing_files to pick entries
  // and backups.
  if (manifest->version != 1 || manifest->existing_files.size() != kSnapshotEntryCount)
    return fail("unsupported conversation snapshot transaction manifest");
  if (!backups_complete(tx, *manifest)) {
    TLOG_WARN(kStoreLogTarget, "Conversation snapshot transaction for {} had ended; removing its folder",
              manifest->conversation_id);
    return remove_transaction_dir(tx);
  }
  // Counts 5 down to 0. The test happens before the decrement takes effect in the body, so the
  // unsigned index is not used after wrapping. The conversation's own files are restored before
  // the index files, with index.json last.
  for (std::size_t i = kSnapshotEntryCount; i-- > 0;) {
    if (manifest->existing_files[i]) {
      auto bytes = read_file_bytes(backup_path(tx, i));
      if (!bytes)
        return fail(Error("missing conversation snapshot backup " + std::to_string(i), bytes.error()));
      if (auto written = write_snapshot_file(entries[i], *bytes); !written) return written;
    } else if (auto removed = remove_file_if_exists(entries[i]); !removed) {
      // This entry did not exist before the transaction, so undoing it means deleting whatever the
      // commit created there.
      return removed;
    }
  }
  // For a conversation that was new, the folder goes as a whole, including the subfolders made by
  // write_live_files. For one that existed, its folder stays.
  if (!manifest->conversation_dir_existed) {
    if (auto removed = remove_dir_all_if_exists(conversation_dir(root, *id)); !removed) return removed;
  }
  return remove_transaction_dir(tx);
}

Status FileStore::recover_conversation_snapshot_transaction() {
  return file_store::recover_conversation_snapshot_transaction(root_);
}

Status FileStore::commit_conversation_snapshot(const ConversationMeta& meta,
                                               const std::vector<StoredMessage>& messages) {
  auto guard = writer_mutex_->lock("file store lock poisoned");
  if (!guard) return fail(guard.error());
  // There is one transaction folder per root, so an unfinished transaction must be settled before
  // its backups are overwritten by new ones. If that fails, the commit stops here.
  if (auto recovered = file_store::recover_conversation_snapshot_transaction(root_); !recovered)
    return recovered;

  const fs::path tx = conversation_snapshot_transaction_dir(root_);
  // Parsed outside the lambda because write_live_files needs it later. The lambda reports a bad id
  // as its first failure, so `*id` is not read below unless it is valid.
  const auto id = validate_cloud_conversation_id(meta.id);
  // Runs the preparation as a lambda so that each early return reaches the same cleanup below. No
  // live file is changed in this phase.
  auto prepared = [&]() -> Status {
    if (!id) return fail(id.error());
    if (!tx.has_parent_path()) return fail("snapshot transaction directory has no parent");
    std::error_code ec;
    fs::create_directories(tx, ec);
    if (ec) return fail(platform::os_error(ec.value()));
    ConversationSnapshotTransaction manifest;
    manifest.conversation_id = meta.id;
    const auto entries = conversation_snapshot_entries(root_, *id);
    for (std::size_t i = 0; i < kSnapshotEntryCount; ++i) {
      auto bytes = read_file_bytes(entries[i]);
      if (!bytes) {
        // A missing file is recorded as false, but any other read error aborts, because a file
        // that cannot be backed up could not be restored. A new conversation in a store holding
        // just index.json gives true followed by five times false.
        if (!platform::is_not_found(bytes.error())) return fail(bytes.error());
        manifest.existing_files.push_back(false);
        continue;
      }
      if (auto written = write_snapshot_file(backup_path(tx, i), *bytes); !written) return written;
      manifest.existing_files.push_back(true);
    }
    // Must be recorded before write_live_files creates the folder, or a rollback would leave a new
    // conversation's folder behind.
    manifest.conversation_dir_existed = exists_here(conversation_dir(root_, *id));
    std::string encoded;
    try {
      encoded = to_json_text(encode(manifest));
    } catch (const std::exception& e) {
      return fail(invalid_data(e.what()));
    }
    // From this write on, recovery restores the backups instead of merely discarding the folder.
    return write_snapshot_file(tx / "manifest.json", encoded);
  }();
  if (!prepared) {
    if (auto cleaned = remove_transaction_dir(tx); !cleaned)
      return fail(joined(prepared.error(), "; failed to clean incomplete conversation snapshot transaction: ",
                         cleaned.error()));
    return prepared;
  }

  if (auto live = write_live_files(root_, *id, meta, messages); !live) {
    const Error error = live.error().to_error();
    // The manifest is in place and `committed` is not, so recovery takes its restore path. If that
    // fails as well, both errors are reported together.
    if (auto rolled_back = file_store::recover_conversation_snapshot_transaction(root_); !rolled_back)
      return fail(joined(error, "; failed to roll back conversation snapshot: ", rolled_back.error()));
    return fail(error);
  }

  if (auto marked = write_snapshot_file(tx / "committed", "v1"); !marked) {
    // The marker write can fail after the file has already been moved into place. What counts is
    // whether the marker exists, since recovery decides by that: if absent, roll back; if present,
    // the commit stands and continues.
    if (!exists_here(tx / "committed")) {
      if (auto rolled_back = file_store::recover_conversation_snapshot_transaction(root_); !rolled_back)
        return fail(joined(marked.error(),
                           "; failed to roll back uncommitted conversation snapshot: ", rolled_back.error()));
      return marked;
    }
    TLOG_WARN(kStoreLogTarget,
              "Conversation snapshot commit marker was written but directory sync failed: {}",
              marked.error().full_text());
  }
  // The conversation is already replaced, so a failed cleanup is logged rather than returned. The
  // next recovery deals with the folder.
  if (auto cleaned = remove_transaction_dir(tx); !cleaned)
    TLOG_WARN(kStoreLogTarget, "Failed to clean committed conversation snapshot transaction: {}",
              cleaned.error().full_text());
  // Installed under this lock, which a deletion holds too: a conversation deleted earlier in this run (the
  // sync's conflict road deletes it before it puts the cloud's version in) takes appends again.
  unmark_conversation_deleted(root_, meta.id);
  return {};
}

}  // namespace tarvo::storage::file_store
