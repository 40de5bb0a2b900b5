// The conversation operations of a store: each keeps conv.json and index.json in step, conv.json first.
#include "storage/file_store/conversations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <optional>
#include <set>
#include <thread>
#include <system_error>

#include <boost/unordered/unordered_flat_set.hpp>

#include "common/async/clock.h"
#include "common/path_text.h"
#include "common/time_text.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/deleted_conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/index_in_place.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

StoreResult<ConversationId> check_store_conversation_id(std::string_view conversation_id) {
  auto id = ConversationId::parse(conversation_id);
  if (!id) return fail(FileStoreError::invalid_structure(id.error().message()));
  return std::move(*id);
}

ConversationIndexEntry index_entry_from_meta(const ConversationMeta& meta) {
  ConversationIndexEntry entry;
  entry.id = meta.id;
  entry.title = meta.title;
  entry.created_at = meta.created_at;
  entry.updated_at = meta.updated_at;
  entry.is_archived = meta.is_archived;
  entry.kind = meta.source.kind;
  entry.source_label = meta.source_label;
  if (meta.authorized_workspace) entry.workspace_name = meta.authorized_workspace->display_name;
  entry.source_project = meta.source_project;
  entry.is_pinned = meta.is_pinned;
  entry.pinned_at = meta.pinned_at;
  return entry;
}

Result<ConversationMeta> load_conversation_meta(const fs::path& root, std::string_view conversation_id) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error().to_error());
  return read_conversation_meta(root, conversation_id);
}

fs::path run_lock_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "run.lock";
}

std::string run_lock_text(std::string_view session_id, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::string(session_id) + ":" + std::to_string(seconds < 0 ? 0 : seconds);
}

namespace {

std::string now_text(const async::Clock& clock) { return stamp_now(clock); }

StoreResult<void> io(Status status) {
  if (!status) return fail(FileStoreError::io(status.error()));
  return {};
}

StoreResult<ConversationMeta> read_meta(const fs::path& root, std::string_view id) {
  auto meta = read_conversation_meta(root, id);
  if (!meta) return fail(FileStoreError::io(meta.error()));
  return std::move(*meta);
}

// Into the folder the record was read from (or is made for), whatever id the file itself holds.
StoreResult<void> write_meta(const fs::path& root, const ConversationId& id, const ConversationMeta& meta) {
  return io(write_conversation_meta(conversation_meta_path(root, id), meta));
}

StoreResult<std::vector<ConversationIndexEntry>> read_index(const fs::path& root) {
  auto index = read_global_index(root);
  if (!index) return fail(FileStoreError::io(index.error()));
  return std::move(*index);
}

StoreResult<void> write_index(const fs::path& root, const std::vector<ConversationIndexEntry>& entries) {
  return io(write_global_index(global_index_path(root), entries));
}

ConversationIndexEntry* first_entry(std::vector<ConversationIndexEntry>& entries, std::string_view id) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

// Checks the id, takes the writer mutex for the whole operation and turns a store error into the general
// error value.
template <class F>
Status locked(async::PoisonMutex<std::monostate>& mutex, std::string_view id, F&& body) {
  auto checked = check_store_conversation_id(id);
  if (!checked) return fail(checked.error().to_error());
  auto guard = mutex.lock("file store lock poisoned");
  if (!guard) return fail(guard.error());
  StoreResult<void> done = body(*checked);
  if (!done) return fail(done.error().to_error());
  return {};
}

StoreResult<void> create_conversation(const fs::path& root, const async::Clock& clock, IndexLayout& layout,
                                      const ConversationId& id, std::string_view title,
                                      ConversationSource source) {
  if (metadata_readable(conversation_meta_path(root, id))) return {};
  const std::string now = now_text(clock);
  const fs::path dir = conversation_dir(root, id);
  for (const char* sub : {"uploads", "generated", "notes"}) {
    std::error_code ec;
    fs::create_directories(dir / sub, ec);
    if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())));
  }
  ConversationMeta meta;
  meta.id = id.str();
  meta.title = std::string(title);
  meta.created_at = now;
  meta.updated_at = now;
  meta.source = std::move(source);
  if (auto written = write_meta(root, id, meta); !written) return written;
  // An append, not a read and rewrite of the whole index: a create costs the same at any store size.
  if (auto added = io(append_global_index_entry(root, index_entry_from_meta(meta), &layout)); !added)
    return added;
  TLOG_INFO(kStoreLogTarget, "Created conversation: {}", id.str());
  return {};
}

StoreResult<void> set_archived(const fs::path& root, const async::Clock& clock, const ConversationId& id,
                               bool archived) {
  auto meta = read_meta(root, id);
  if (!meta) return fail(meta.error());
  const std::string now = now_text(clock);
  meta->is_archived = archived;
  meta->updated_at = now;
  if (auto written = write_meta(root, id, *meta); !written) return written;
  auto index = read_index(root);
  if (!index) return fail(index.error());
  if (auto* entry = first_entry(*index, id)) {
    entry->is_archived = archived;
    entry->updated_at = now;
  }
  if (auto written = write_index(root, *index); !written) return written;
  TLOG_INFO(kStoreLogTarget, "{}{}",
            archived ? "Archived conversation: " : "Restored conversation: ", id.str());
  return {};
}

}  // namespace

Status FileStore::ensure_conversation(std::string_view id, std::string_view title) {
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) {
    return create_conversation(root_, clock(), index_layout(), cid, title, ConversationSource::user());
  });
}

Status FileStore::ensure_labeled_conversation(std::string_view id, std::string_view title, std::string_view) {
  // The platform only selects the source kind; the chat's binding to its platform is kept elsewhere.
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) {
    return create_conversation(root_, clock(), index_layout(), cid, title, ConversationSource::im());
  });
}

Status FileStore::update_conversation_title(std::string_view id, std::string_view title) {
  return update_title(id, std::nullopt, title);
}

Result<bool> FileStore::replace_conversation_title(std::string_view id, std::string_view expected,
                                                   std::string_view title) {
  bool replaced = false;
  Status done = update_title(id, expected, title, &replaced);
  if (!done) return tl::unexpected(std::move(done.error()));
  return replaced;
}

Status FileStore::update_title(std::string_view id, std::optional<std::string_view> expected,
                               std::string_view title, bool* replaced) {
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    auto meta = read_meta(root_, id);
    if (!meta) return fail(meta.error());
    if (expected && meta->title != *expected) return {};
    if (replaced) *replaced = true;
    meta->title = std::string(title);
    meta->updated_at = now_text(clock());
    if (auto written = write_meta(root_, cid, *meta); !written) return written;
    auto index = read_index(root_);
    if (!index) return fail(index.error());
    if (auto* entry = first_entry(*index, id)) {
      entry->title = meta->title;
      entry->updated_at = meta->updated_at;
    }
    return write_index(root_, *index);
  });
}

Status FileStore::set_conversation_pinned(std::string_view id, bool pinned) {
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    auto meta = read_meta(root_, id);
    if (!meta) return fail(meta.error());
    if (meta->is_pinned == pinned) return {};
    meta->is_pinned = pinned;
    meta->pinned_at = pinned ? std::optional<std::string>(now_text(clock())) : std::nullopt;
    if (auto written = write_meta(root_, cid, *meta); !written) return written;
    auto index = read_index(root_);
    if (!index) return fail(index.error());
    if (auto* entry = first_entry(*index, id)) {
      entry->is_pinned = pinned;
      entry->pinned_at = meta->pinned_at;
    }
    if (auto written = write_index(root_, *index); !written) return written;
    TLOG_INFO(kStoreLogTarget, "Set conversation {} pinned = {}", id, pinned ? "true" : "false");
    return {};
  });
}

Status FileStore::archive_conversation(std::string_view id) {
  return locked(*writer_mutex_, id,
                [&](const ConversationId& cid) { return set_archived(root_, clock(), cid, true); });
}

Status FileStore::restore_conversation(std::string_view id) {
  return locked(*writer_mutex_, id,
                [&](const ConversationId& cid) { return set_archived(root_, clock(), cid, false); });
}

Status FileStore::set_source_project(std::string_view id, const ConversationSourceProject& project) {
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    auto meta = read_meta(root_, id);
    if (!meta) return fail(meta.error());
    meta->source_project = project;
    if (auto written = write_meta(root_, cid, *meta); !written) return written;
    auto index = read_index(root_);
    if (!index) return fail(index.error());
    auto* entry = first_entry(*index, id);
    if (!entry) return {};
    entry->source_project = project;
    return write_index(root_, *index);
  });
}

Status FileStore::delete_conversation(std::string_view id) {
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    const fs::path dir = conversation_dir(root_, cid);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
      if (auto removed = platform::remove_tree(dir); !removed && !platform::is_not_found(removed.error()))
        return fail(FileStoreError::io(removed.error()));
    }
    auto index = read_index(root_);
    if (!index) return fail(index.error());
    std::erase_if(*index, [&](const auto& e) { return e.id == id; });
    if (auto written = write_index(root_, *index); !written) return written;
    mark_conversation_deleted(root_, id);
    TLOG_INFO(kStoreLogTarget, "Deleted conversation: {}", id);
    return {};
  });
}

namespace {

// What an append does after its line: moves updatedAt forward in conv.json and in the index, best effort.
// `late` is set when the line went in earlier, outside this hold: then a conversation whose folder has gone
// meanwhile gets no index entry back.
void touch_conversation(const fs::path& root, const async::Clock& clock, const ConversationId& cid, bool late,
                        IndexLayout* layout) {
  const std::string_view id = cid.str();
  std::optional<ConversationMeta> meta;
  if (metadata_readable(conversation_meta_path(root, cid))) {
    if (auto read = read_conversation_meta(root, id)) {
      read->updated_at = now_text(clock);
      (void)write_meta(root, cid, *read);
      meta = std::move(*read);
    }
  }
  const std::string now = now_text(clock);
  // Only the entry's time changes, written in place where the index files allow it: an append costs the
  // same however many conversations the store holds.
  auto touched = set_global_index_updated_at(root, id, now, layout);
  if (!touched || *touched) return;
  // A late update adds no entry for a conversation whose messages are gone.
  if (late && !metadata_readable(messages_jsonl_path(root, cid))) return;
  ConversationIndexEntry added;
  added.id = std::string(id);
  added.title = meta ? meta->title : std::string(kDefaultConversationTitle);
  added.created_at = meta ? meta->created_at : now;
  added.updated_at = now;
  (void)append_global_index_entry(root, added, layout);
}

// The message's line, under the writer lock. A late writer of a deleted conversation brings back neither its
// folder nor its index entry.
StoreResult<void> append_line_unless_deleted(const std::filesystem::path& root, const ConversationId& cid,
                                             const StoredMessage& message) {
  const std::string_view id = message.conversation_id;
  if (is_conversation_deleted(root, id))
    return fail(FileStoreError::not_found("conversation deleted: " + std::string(id)));
  if (auto appended = append_json_line(messages_jsonl_path(root, cid), message); !appended)
    return fail(FileStoreError::io(appended.error()));
  return {};
}

}  // namespace

Status FileStore::append_message(const StoredMessage& message) {
  const std::string_view id = message.conversation_id;
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    if (auto appended = append_line_unless_deleted(root_, cid, message); !appended) return appended;
    // The message is stored from here on: the rest only moves updatedAt forward, best effort.
    touch_conversation(root_, clock(), cid, false, &index_layout());
    return {};
  });
}

Status FileStore::append_message_line(const StoredMessage& message) {
  const std::string_view id = message.conversation_id;
  return locked(*writer_mutex_, id, [&](const ConversationId& cid) -> StoreResult<void> {
    return append_line_unless_deleted(root_, cid, message);
  });
}

Status FileStore::touch_after_append(std::string_view conversation_id) {
  return locked(*writer_mutex_, conversation_id, [&](const ConversationId& cid) -> StoreResult<void> {
    if (is_conversation_deleted(root_, conversation_id)) return {};
    touch_conversation(root_, clock(), cid, true, &index_layout());
    return {};
  });
}

Status FileStore::append_message_parts(std::string_view message_id, std::string_view conversation_id,
                                       std::string_view role, std::string_view content_json,
                                       const std::optional<MessageError>& error) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error().to_error());
  auto content = parse_json(content_json);
  if (!content) return fail(FileStoreError::json(content.error()).to_error());
  StoredMessage message;
  message.id = std::string(message_id);
  message.conversation_id = std::string(conversation_id);
  message.role = std::string(role);
  message.content = std::move(*content);
  message.created_at = now_text(clock());
  message.schema_version = 2;
  message.error = error;
  return append_message(message);
}

namespace {

// The run locks this process wrote and has not released, by path.
struct HeldRunLocks {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

HeldRunLocks& held_run_locks() {
  static HeldRunLocks* held = new HeldRunLocks;  // outlives every store, whatever the order of exit
  return *held;
}

}  // namespace

bool holds_run_locks() {
  HeldRunLocks& held = held_run_locks();
  std::lock_guard lock(held.mutex);
  return !held.paths.empty();
}

Status FileStore::write_run_lock(std::string_view id) {
  auto checked = check_store_conversation_id(id);
  if (!checked) return fail(checked.error().to_error());
  const fs::path path = run_lock_path(root_, *checked);
  const std::string text = run_lock_text(session_id_, clock().wall_now());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())).to_error());
  {
    // Counted before the file exists: a lock half written by a failed write still counts as held.
    HeldRunLocks& held = held_run_locks();
    std::lock_guard lock(held.mutex);
    held.paths.insert(path.string());
  }
  auto file = platform::File::create_truncate(path);
  if (!file) return fail(FileStoreError::io(file.error()).to_error());
  if (auto written = file->write_all(text); !written)
    return fail(FileStoreError::io(written.error()).to_error());
  return {};
}

Status release_run_lock(const fs::path& root, std::string_view conversation_id) {
  auto checked = check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error().to_error());
  const fs::path path = run_lock_path(root, *checked);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(FileStoreError::io(platform::os_error(ec.value())).to_error());
  HeldRunLocks& held = held_run_locks();
  std::lock_guard lock(held.mutex);
  held.paths.erase(path.string());
  return {};
}

Status FileStore::release_run_lock(std::string_view id) { return file_store::release_run_lock(root_, id); }

Result<std::vector<std::string>> list_conversation_folders(const fs::path& root) {
  const fs::path conversations = root / "conversations";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(conversations.c_str()), ::closedir);
  // The OS's own text, as the warning of a skipped reconciliation shows it.
  auto os_text = [](int code) { return Error(std::error_code(code, std::system_category()).message()); };
  if (!dir) return fail(os_text(errno));
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(os_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own entry kind (readdir's) is enough for a real folder; no stat per conversation.
    if (entry->d_type != DT_DIR) {
      if (entry->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    names.emplace_back(name);
  }
  return names;
}

namespace {

// Whether the index's ids and the folders are the same names, as the reconciliation compares them: then it
// has nothing to add or remove. An escaped id is no folder name of this program's: the whole reading decides.
bool index_matches_folders(const std::vector<IndexEntrySlices>& entries, std::string_view text,
                           const std::vector<std::string>& folders) {
  boost::unordered_flat_set<std::string_view> folder_set(folders.begin(), folders.end());
  boost::unordered_flat_set<std::string_view> known;
  known.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.id.escaped) return false;
    const std::string_view id = e.id.raw(text);
    if (!folder_set.contains(id)) return false;
    known.insert(id);
  }
  for (const auto& name : folders)
    if (!known.contains(name)) return false;
  return true;
}

}  // namespace

StoreResult<void> FileStore::reconcile_index() { return reconcile_index(nullptr); }

StoreResult<void> FileStore::reconcile_index(std::optional<Result<std::vector<std::string>>>* listed,
                                             bool* in_step) {
  if (in_step) *in_step = false;
  const fs::path conversations = root_ / "conversations";
  std::error_code ec;
  if (!fs::is_directory(conversations, ec)) return {};

  // The folders are listed on a thread of their own while the index is read: on a long-used store the two
  // are most of a start's time. A conversation being created gets its folder before its entry, so an entry
  // whose folder the listing missed may be one made after the listing began; it is looked at again below
  // before it counts as an orphan.
  Result<std::vector<std::string>> own;
  Result<std::vector<std::string>>& listing_slot = listed ? listed->emplace() : own;
  std::jthread lister([this, &listing_slot] { listing_slot = list_conversation_folders(root_); });

  // The usual opening: every entry has its folder and every folder its entry, which the ids read in place
  // tell without reading each entry whole. Anything else (or an index the plain reader does not take) takes
  // the whole reading below.
  if (const fs::path path = global_index_path(root_); metadata_readable(path)) {
    if (auto text = read_utf8_file(path)) {
      if (auto slices = read_plain_global_index_slices(*text)) {
        lister.join();
        if (listing_slot && index_matches_folders(*slices, *text, *listing_slot)) {
          if (in_step) *in_step = true;
          return {};
        }
      }
    }
  }

  bool rebuild = false;
  std::vector<ConversationIndexEntry> entries;
  if (auto index = read_global_index(root_)) {
    entries = std::move(*index);
  } else if (is_invalid_data(index.error())) {
    // Without this every opening of the account would fail: keep the damaged file aside and rebuild the
    // index from the conversation folders.
    const fs::path path = global_index_path(root_);
    const fs::path aside = with_appended_extension(path, "corrupt");
    if (auto moved = platform::replace_file(path, aside); !moved)
      return fail(FileStoreError::io(moved.error()));
    TLOG_ERROR(kStoreLogTarget,
               "Conversation index {} is unreadable, kept as {}; rebuilding it from the folders",
               quoted_path(path), quoted_path(aside));
    rebuild = true;
  } else {
    return fail(FileStoreError::io(index.error()));
  }
  if (lister.joinable()) lister.join();

  const Result<std::vector<std::string>>& listing = listing_slot;
  if (!listing) {
    // A listing that failed says nothing about which conversations exist: leave the entries as they are.
    TLOG_WARN(kStoreLogTarget, "Reconcile skipped: cannot list {}: {}", quoted_path(conversations),
              listing.error().message());
    return {};
  }
  // Flat hash sets over views of the texts: sorting and searching 10,000 names costs more than the
  // listing, and a node per name was most of what remained.
  const std::vector<std::string>& folders = *listing;
  boost::unordered_flat_set<std::string_view> folder_set(folders.begin(), folders.end());
  boost::unordered_flat_set<std::string_view> known;
  known.reserve(entries.size());
  for (const auto& e : entries) known.insert(e.id);
  std::vector<std::string_view> missing;
  for (const auto& name : folders)
    if (!known.contains(name)) missing.push_back(name);
  known.clear();
  // Added in name order, whatever order the listing had.
  std::sort(missing.begin(), missing.end());
  bool changed = rebuild;
  for (const std::string_view name : missing) {
    auto meta = is_valid_conversation_id(name)
                    ? read_conversation_meta(root_, name)
                    : Result<ConversationMeta>(tl::unexpected(Error("invalid id")));
    if (!meta) {
      TLOG_WARN(kStoreLogTarget, "Reconciled: directory {} has no valid conv.json, skipping", name);
      continue;
    }
    entries.push_back(index_entry_from_meta(*meta));
    changed = true;
    TLOG_INFO(kStoreLogTarget, "Reconciled: added missing index entry for {}", meta->id);
  }
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const auto& e) {
    if (folder_set.contains(e.id)) return false;
    // As the listing counts them: a real folder, not a link to one.
    std::error_code gone;
    return !is_valid_conversation_id(e.id) ||
           fs::symlink_status(conversations / e.id, gone).type() != fs::file_type::directory;
  });
  if (const std::size_t removed = before - entries.size(); removed > 0) {
    changed = true;
    TLOG_INFO(kStoreLogTarget, "Reconciled: removed {} orphan index entries", removed);
  }
  if (!changed) return {};
  return write_index(root_, entries);
}

}  // namespace tarvo::storage::file_store
