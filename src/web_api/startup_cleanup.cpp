#include "web_api/startup_cleanup.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include "common/digits.h"
#include "common/path_text.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/pending/pending_file.h"
#include "storage/app_settings.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/upload_paths.h"
#include "storage/fs_atomic.h"
#include "storage/migration_state.h"
#include "storage/text_io.h"
#include "web_api/conversations/named_files.h"
#include "web_api/files/upload_walk.h"
#include "web_api/host_services.h"
#include "web_api/settings/power_assertion.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr const char* kStoreTarget = "app_lib::storage::file_store";
constexpr const char* kUploadTarget = "app_lib::web_api::upload_gc";
// In the migration state: the uploads that stored messages name have been recorded in the file indexes.
constexpr const char* kNamedUploadsRecordedKey = "namedUploadsRecorded";

// From the type the listing reported, without a stat per entry where the file system gives one.
bool is_plain_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return false;
  return entry.is_directory(ec) && !ec;
}

// The lock's text: an unreadable file, or one that is not UTF-8, counts as empty.
std::string read_lock_text(const fs::path& file) {
  auto bytes = storage::read_file_bytes(file);
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return {};
  return std::string(unicode::trim(*bytes));
}

// The first `count` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Adds what the conversations of one store root reference below "uploads"; false on any read failure.
bool collect_references(const fs::path& store_root, const fs::path& data_home,
                        std::set<std::string>& references) {
  const fs::path conversations = store_root / "conversations";
  std::error_code ec;
  if (!fs::exists(conversations, ec)) return !ec;
  fs::directory_iterator it(conversations, ec), end;
  if (ec) {
    TLOG_WARN(kTarget, "[web-api] orphaned upload cleanup failed: {}", ec.message());
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (!is_plain_dir(*it)) continue;
    const std::string id = unicode::to_valid_utf8_lossy(it->path().filename().string());
    auto files = storage::file_store::list_uploaded_files(store_root, id);
    if (!files) {
      TLOG_WARN(kUploadTarget,
                "[upload_gc] failed to read file index for conversation {}: {}; skipping deletion round", id,
                files.error().full_text());
      return false;
    }
    for (const auto& file : *files) {
      auto stored = file.find("storedPath");
      if (stored == file.end() || !stored->is_string()) continue;
      if (auto rest = storage::file_store::upload_reference(data_home, stored->get<std::string>()))
        references.insert(std::move(*rest));
    }
  }
  if (ec) {
    TLOG_WARN(kTarget, "[web-api] orphaned upload cleanup failed: {}", ec.message());
    return false;
  }
  return true;
}

// Every store root of the data home; false (logged) when the accounts cannot be listed.
bool store_roots(const fs::path& data_home, std::vector<fs::path>& roots) {
  std::error_code ec;
  if (data_home_store_roots(data_home, roots, ec)) return true;
  TLOG_WARN(kTarget, "[web-api] orphaned upload cleanup failed: {}", ec.message());
  return false;
}

// The uploads the messages and queued items of one conversation name, as the entries that record them.
Result<std::vector<storage::file_store::NewUploadedFile>> named_uploads(const fs::path& store_root,
                                                                        const std::string& id,
                                                                        const fs::path& data_home) {
  auto messages = storage::file_store::load_conversation_messages(store_root, id);
  if (!messages) return fail(messages.error());
  std::vector<storage::file_store::NewUploadedFile> named =
      storage::file_store::files_named_by_messages(data_home, *messages);
  const fs::path pending = store_root / "conversations" / id / runtime::pending::kPendingFileName;
  auto text = runtime::pending::read_pending_text(pending);
  if (!text) return fail(text.error());
  if (*text) {
    // A damaged queue restores nothing either; what it names is left to its messages.
    if (auto queue = runtime::pending::parse_pending_file(**text))
      for (const auto& item : queue->items)
        for (const auto& a : item.attachments)
          if (auto file = storage::file_store::named_uploaded_file(data_home, {{"id", a.id}, {"filePath", a.file_path}}))
            named.push_back(std::move(*file));
  }
  std::erase_if(named, [&](const storage::file_store::NewUploadedFile& file) {
    return !storage::file_store::upload_reference(data_home, file.stored_path);
  });
  return named;
}

// A home written before attachments were recorded: what its messages name below "uploads" is recorded in
// their conversations' file indexes, through the open store of a root where there is one. False on any
// failure, which leaves the pass to the next start.
bool record_named_uploads(const fs::path& store_root, const fs::path& data_home,
                          const std::vector<std::shared_ptr<storage::file_store::FileStore>>& open_stores) {
  const fs::path conversations = store_root / "conversations";
  std::error_code ec;
  if (!fs::exists(conversations, ec)) return !ec;
  std::shared_ptr<storage::file_store::FileStore> open;
  for (const auto& store : open_stores)
    if (store && fs::equivalent(store->root(), store_root, ec)) open = store;
  fs::directory_iterator it(conversations, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_plain_dir(*it)) continue;
    const std::string id = unicode::to_valid_utf8_lossy(it->path().filename().string());
    auto files = named_uploads(store_root, id, data_home);
    if (files && files->empty()) continue;
    Result<std::vector<std::string>> recorded =
        !files ? Result<std::vector<std::string>>(fail(files.error()))
        : open ? storage::file_store::add_uploaded_files_once(*open, id, std::move(*files), new_uuid_v4_text)
               : storage::file_store::add_uploaded_files_once_unlocked(
                     store_root, id, std::move(*files), new_uuid_v4_text,
                     format_rfc3339(std::chrono::system_clock::now()));
    if (!recorded) {
      TLOG_WARN(kUploadTarget,
                "[upload_gc] failed to record the uploads the messages of conversation {} name: {}; skipping "
                "deletion round",
                id, recorded.error().full_text());
      return false;
    }
    if (!recorded->empty())
      TLOG_INFO(kUploadTarget, "[upload_gc] recorded {} uploads the messages of conversation {} name",
                recorded->size(), id);
  }
  if (ec) {
    TLOG_WARN(kTarget, "[web-api] orphaned upload cleanup failed: {}", ec.message());
    return false;
  }
  return true;
}

bool named_uploads_recorded(const fs::path& data_home) {
  auto state = storage::read_migration_state(storage::global_state_path(data_home));
  if (!state) return false;
  const auto& migrations = (*state)["migrations"];
  auto it = migrations.find(kNamedUploadsRecordedKey);
  return it != migrations.end() && it->is_boolean() && it->get<bool>();
}

void mark_named_uploads_recorded(const fs::path& data_home) {
  const fs::path path = storage::global_state_path(data_home);
  Status written = [&]() -> Status {
    auto guard = storage::migration_state_lock().lock(storage::kPoisonedLockText);
    if (!guard) return fail(guard.error());
    auto state = storage::read_migration_state(path);
    if (!state) return fail(state.error());
    (*state)["migrations"][kNamedUploadsRecordedKey] = true;
    return storage::write_migration_state(path, *state);
  }();
  if (!written)
    TLOG_WARN(kUploadTarget, "[upload_gc] cannot note that the named uploads are recorded: {}",
              written.error().full_text());
}

}  // namespace

fs::path clipboard_temp_dir(const fs::path& root) { return root / "tmp" / "clipboard"; }

std::size_t clean_clipboard_temp_dir(const fs::path& data_home, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(clipboard_temp_dir(data_home), ec), end;
  if (ec) return 0;
  const auto cutoff = now - kClipboardMaxAge;
  std::size_t removed = 0;
  for (; it != end; it.increment(ec)) {
    std::error_code entry_ec;
    auto st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec || written >= cutoff) continue;
    if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

std::size_t clean_staging_folders(const fs::path& data_home) {
  // The working folders' name prefixes in the data home's tmp folder, each removed by its work on every way
  // out: the share package and its assets, the skill share and its import, a skill import from disk, a
  // marketplace package's preview.
  constexpr std::string_view kWorkPrefixes[] = {"conversation-share-", "web-skill-share-", "skill-import-",
                                                "marketplace-preview-"};
  std::size_t removed = 0;
  auto remove = [&](const fs::path& path) {
    std::error_code ec;
    const auto gone = fs::remove_all(path, ec);
    if (ec) {
      TLOG_WARN(kTarget, "[web-api] cannot remove the leftover working folder {}: {}", quoted_path(path),
                ec.message());
    } else if (gone > 0) {
      ++removed;
    }
  };
  auto real_dir = [](const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
  };
  // An export's staging folder (its id) and its temporary archive ("<id>.zip"): nothing else is made there.
  const fs::path export_tmp = data_home / "exports" / "conversations" / "tmp";
  if (real_dir(data_home / "exports") && real_dir(data_home / "exports" / "conversations") && real_dir(export_tmp)) {
    std::error_code ec;
    for (fs::directory_iterator it(export_tmp, ec), end; !ec && it != end; it.increment(ec)) remove(it->path());
  }
  const fs::path tmp = data_home / "tmp";
  if (real_dir(tmp)) {
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      bool work = false;
      for (std::string_view prefix : kWorkPrefixes) work = work || (name.size() > prefix.size() && name.starts_with(prefix));
      if (work) remove(it->path());
    }
  }
  if (removed > 0)
    TLOG_INFO(kTarget, "[web-api] removed {} working folders that an interrupted export, share or import left",
              removed);
  return removed;
}

std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::size_t clean_orphaned_run_locks(const fs::path& store_root, std::string_view session_id,
                                     std::chrono::system_clock::time_point now,
                                     fs::file_time_type written_before) {
  const fs::path conversations = store_root / "conversations";
  std::error_code ec;
  (void)fs::status(conversations, ec);
  if (ec) return 0;
  fs::directory_iterator it(conversations, ec), end;
  if (ec) {
    TLOG_WARN(kTarget, "[web-api] orphaned task cleanup failed: {}", ec.message());
    return 0;
  }
  const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::pair<std::string, fs::path>> orphaned;
  for (; it != end; it.increment(ec)) {
    if (!is_plain_dir(*it)) continue;
    const std::string id = unicode::to_valid_utf8_lossy(it->path().filename().string());
    const fs::path lock = it->path() / "run.lock";
    // One stat per conversation tells both whether there is a lock and whether this process wrote it.
    std::error_code lock_ec;
    const auto lock_written = fs::last_write_time(lock, lock_ec);
    if (lock_ec || lock_written >= written_before) continue;
    const std::string text = read_lock_text(lock);
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
      TLOG_WARN(kStoreTarget, "[orphan] Corrupted run.lock for conversation {}: {}", id, text);
      orphaned.emplace_back(id, lock);
      continue;
    }
    const std::string_view lock_session = std::string_view(text).substr(0, colon);
    if (lock_session != session_id) {
      TLOG_INFO(kStoreTarget, "[orphan] Session mismatch for conversation {} (lock={}, current={})", id,
                cut_at_char_boundary(lock_session, 8), first_chars(session_id, 8));
      orphaned.emplace_back(id, lock);
      continue;
    }
    auto written = parse_unsigned<std::uint64_t>(std::string_view(text).substr(colon + 1));
    if (!written) continue;
    const std::int64_t signed_written =
        *written > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*written);
    const std::uint64_t age =
        now_seconds > signed_written ? static_cast<std::uint64_t>(now_seconds - signed_written) : 0;
    if (age > kStaleRunLockSeconds) {
      TLOG_WARN(kStoreTarget, "[orphan] Stale run.lock for conversation {} ({}s old)", id, age);
      orphaned.emplace_back(id, lock);
    }
  }
  for (const auto& [id, lock] : orphaned) {
    std::error_code rm_ec;
    if (fs::remove(lock, rm_ec) && !rm_ec)
      TLOG_WARN(kStoreTarget, "Cleaned up orphan lock for conversation {}", id);
  }
  if (!orphaned.empty())
    TLOG_INFO(kTarget, "[web-api] cleaned {} orphaned agent tasks from the previous run", orphaned.size());
  return orphaned.size();
}

fs::path clean_stop_record_path(const fs::path& data_home) { return data_home / "clean-stop"; }

bool take_clean_stop_record(const fs::path& data_home) {
  std::error_code ec;
  if (!fs::remove(clean_stop_record_path(data_home), ec) || ec) return false;
  // A removal the disk never saw would bring the record back after a power loss, over whatever this
  // process leaves behind.
  if (auto synced = platform::sync_file(data_home); !synced) {
    TLOG_WARN(kTarget, "[web-api] cannot sync {} after taking the clean-stop record: {}", quoted_path(data_home),
              synced.error().full_text());
    return false;
  }
  return true;
}

void record_clean_stop(const fs::path& data_home) {
  if (storage::file_store::holds_run_locks()) return;
  if (auto written = storage::write_atomic(clean_stop_record_path(data_home), "stopped\n"); !written)
    TLOG_WARN(kTarget, "[web-api] cannot record the clean stop: {}", written.error().full_text());
}

std::size_t clean_orphaned_uploads(
    const fs::path& data_home, fs::file_time_type written_before,
    const std::vector<std::shared_ptr<storage::file_store::FileStore>>& open_stores,
    std::vector<fs::path>* removed_paths) {
  const fs::path uploads = data_home / storage::file_store::kUploadsFolder;
  std::error_code ec;
  if (!fs::exists(uploads, ec)) return 0;

  // The files old enough to go come first: when there is none, no conversation needs reading, which is
  // what a start costs on a home of many conversations and few uploads.
  std::vector<fs::path> files;
  if (auto s = collect_upload_files(uploads, uploads, files); !s) {
    TLOG_WARN(kTarget, "[web-api] orphaned upload cleanup failed: {}", s.error().full_text());
    return 0;
  }
  std::erase_if(files, [&](const fs::path& relative) {
    std::error_code time_ec;
    const auto written = fs::last_write_time(uploads / relative, time_ec);
    return time_ec || written >= written_before;
  });
  if (files.empty()) return 0;

  // A run recording its files waits until the deletions are over, and then finds a taken file missing.
  std::lock_guard hold(storage::file_store::upload_records_mutex());
  // Every store of the data home may name a file here: the data-home store and each account's root.
  std::vector<fs::path> roots;
  if (!store_roots(data_home, roots)) return 0;
  // Uploads of a home written before they were recorded are recorded once from what messages name, at
  // the first start that finds uploads of an earlier process.
  const bool recorded_now = !named_uploads_recorded(data_home);
  if (recorded_now) {
    for (const auto& root : roots)
      if (!record_named_uploads(root, data_home, open_stores)) return 0;
    mark_named_uploads_recorded(data_home);
  }
  std::set<std::string> references;
  for (const auto& root : roots)
    if (!collect_references(root, data_home, references)) return 0;
  // A file no index names may still be named by a stored message (an index lost on the way, as a synced
  // conversation's could be): what messages name is recorded again before anything goes.
  const bool unnamed = std::any_of(files.begin(), files.end(), [&](const fs::path& relative) {
    return !references.contains(relative.generic_string());
  });
  if (unnamed && !recorded_now) {
    for (const auto& root : roots)
      if (!record_named_uploads(root, data_home, open_stores)) return 0;
    for (const auto& root : roots)
      if (!collect_references(root, data_home, references)) return 0;
  }

  std::size_t removed = 0;
  for (const auto& relative : files) {
    if (references.count(relative.generic_string())) continue;
    const fs::path full = uploads / relative;
    std::error_code rm_ec;
    fs::remove(full, rm_ec);
    if (rm_ec) {
      TLOG_WARN(kUploadTarget, "[upload_gc] failed to delete orphan upload file {}: {}", full.string(),
                rm_ec.message());
      continue;
    }
    ++removed;
    if (removed_paths) removed_paths->push_back(full);
    TLOG_WARN(kUploadTarget, "[upload_gc] deleted orphan upload file {}", full.string());
  }
  if (removed > 0) TLOG_INFO(kTarget, "[web-api] cleaned {} orphaned upload files", removed);
  return removed;
}

bool stored_keep_awake(const storage::CurrentUserStorage& user_storage) {
  auto paths = user_storage.paths();
  if (!paths) return false;
  auto map = storage::read_app_settings_map(paths->user_root);
  if (!map) return false;
  return storage::app_settings_from_map(*map).im_channel_keep_awake_enabled;
}

void restore_keep_awake(PowerAssertionState& worker, const storage::CurrentUserStorage& user_storage) {
  if (auto s = power_assertion_worker(worker, stored_keep_awake(user_storage)); !s)
    TLOG_WARN(kTarget, "[web-api] failed to restore IM keep-awake setting: {}", s.error().message());
}

}  // namespace tarvo::web_api
