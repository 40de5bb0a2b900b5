#pragma once
// The conversation file store of one root folder: its root, the session id of this opening (the owner part
// of the run locks it writes) and the writer mutex held by every writer of its files. Every operation reads
// and writes the disk directly; nothing is cached between calls. Several openings of one root in a process
// (the routes' store and each agent runtime's) share one writer mutex: their writers rewrite the same
// index.json through the same temporary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async/poison_mutex.h"
#include "common/result.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/store_error.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

struct FileEntry;
struct FileStorageRoot;
struct NewGeneratedFile;
struct ConversationMeta;
struct ConversationSourceProject;
struct StoredMessage;
struct MessageError;
struct IndexLayout;

inline constexpr std::string_view kStoreLogTarget = "app_lib::storage::file_store";

class FileStore : public ConversationRepository {
 public:
  // Recovers a snapshot transaction, makes the fixed folders, seeds the personas, reconciles the index,
  // purges the cache and merges legacy message shards, in that order.
  // Every time the store stamps (records, run locks, cache expiry) is read from `clock`, which must outlive
  // the store.
  static Result<std::shared_ptr<FileStore>> open(std::filesystem::path root,
                                                 async::Clock& clock = async::system_clock());

  const std::filesystem::path& root() const { return root_; }
  // The random UUID of this opening, hyphenated lower case.
  const std::string& session_id() const { return session_id_; }
  async::PoisonMutex<std::monostate>& writer_mutex() { return *writer_mutex_; }
  async::Clock& clock() const { return *clock_; }
  // What this process knows of the root's index files since its last in-place write of them; shared by the
  // openings of the root like the writer mutex, and used only while that is held.
  IndexLayout& index_layout() { return *index_layout_; }

  // Conversation lifecycle. Every id from outside must be one plain path component (else InvalidStructure).
  Status ensure_conversation(std::string_view id, std::string_view title) override;
  Status ensure_labeled_conversation(std::string_view id, std::string_view title, std::string_view platform) override;
  Status update_conversation_title(std::string_view id, std::string_view title) override;
  Result<bool> replace_conversation_title(std::string_view id, std::string_view expected,
                                          std::string_view title) override;
  Status set_conversation_pinned(std::string_view id, bool pinned) override;
  Status archive_conversation(std::string_view id) override;
  Status restore_conversation(std::string_view id) override;
  Status set_source_project(std::string_view id, const ConversationSourceProject& project);
  Status delete_conversation(std::string_view id) override;
  // Stored once the line is in messages.jsonl; the updates of conv.json and index.json after it are best
  // effort.
  Status append_message(const StoredMessage& message);
  // append_message in two steps, for a caller that must not wait for the best-effort part: the line alone
  // (stored once this returns), then the conv.json and index.json updates. The second adds no index entry
  // to a conversation whose folder has gone meanwhile, and does nothing to one deleted meanwhile.
  Status append_message_line(const StoredMessage& message);
  Status touch_after_append(std::string_view conversation_id);
  Status append_message_parts(std::string_view message_id, std::string_view conversation_id,
                              std::string_view role, std::string_view content_json,
                              const std::optional<MessageError>& error);
  // One new record: the content parsed from its JSON text (text that is not JSON is refused and nothing is
  // written), createdAt now, schemaVersion 2, the error when given; appended like append_message.
  Status insert_message(std::string_view message_id, std::string_view conversation_id, std::string_view role,
                        std::string_view content_json, const std::optional<MessageError>& error);
  // Offers every stored message's content of the conversation, in stored order, to `rewrite`, which changes
  // it in place and answers whether it did. A message it would change is read again under the writer mutex
  // and rewritten from that fresh content under the same hold, so a write made meanwhile is not lost. Stops
  // at the first failure; messages changed before it stay changed. `rewrite` is also called under the mutex,
  // so it must not call back into the store.
  using MessageContentRewrite = std::function<bool(nlohmann::json& content)>;
  Status rewrite_file_links_in_messages(std::string_view conversation_id, const MessageContentRewrite& rewrite);
  // run.lock = session id + ":" + epoch seconds. Neither takes the writer mutex.
  Status write_run_lock(std::string_view id) override;
  Status release_run_lock(std::string_view id) override;
  // At a clean stop: brings the index and the folders in step and records them settled, so that the next
  // opening reads neither, whatever this session made or removed. Failing costs the next opening one
  // whole reconciliation.
  Status settle_at_stop();
  // Adds index entries for conversation folders with a readable conv.json and drops entries without a
  // folder. An index unreadable even from its backup is kept aside as index.json.corrupt and rebuilt.
  StoreResult<void> reconcile_index();
  // The same, handing out the listing of the conversation folders it made (when it made one).
  // `in_step`, when given, is set when the index and the folders named the same conversations already.
  StoreResult<void> reconcile_index(std::optional<Result<std::vector<std::string>>>* listed,
                                    bool* in_step = nullptr);

  // Replaces a message's content by appending the changed record (to shard N for a legacy log). The
  // content must be JSON.
  Status update_message(std::string_view message_id, std::string_view conversation_id,
                        std::string_view content);

  // Replaces a conversation with a downloaded snapshot, all or nothing across crashes.
  Status commit_conversation_snapshot(const ConversationMeta& meta,
                                      const std::vector<StoredMessage>& messages);
  Status recover_conversation_snapshot_transaction();

  // The store configuration map (config.json in the root).
  Result<std::optional<std::string>> get_config_value(std::string_view key) const;
  Status set_config_value(std::string_view key, std::string_view value);
  Result<std::map<std::string, std::string>> read_config() const;
  Result<std::map<std::string, std::string>> list_config_with_prefix(std::string_view prefix) const;
  Status remove_config_value(std::string_view key);

  // Listings, client messages and compaction boundaries of the repository.
  Result<std::vector<std::string>> list_conversation_ids() override;
  Result<std::vector<nlohmann::json>> list_conversation_summaries() override;
  Result<std::vector<nlohmann::json>> load_conversation_messages_json(std::string_view id) override;
  Status append_compact_boundary(CompactBoundaryRecord record) override;
  Result<std::vector<CompactBoundaryRecord>> read_compact_boundaries(std::string_view id) override;
  Result<std::vector<nlohmann::json>> list_archived_conversations() override;

  // Under the writer mutex: the conversation becomes an IM conversation (legacy "imSource" removed).
  Status migrate_im_source(std::string_view conversation_id) override;
  // The conversation's file_index.json entries in file order; empty when there is none.
  static StoreResult<std::vector<FileEntry>> load_file_entries(const std::filesystem::path& root,
                                                               std::string_view conversation_id);
  // Writes {"files": entries} with a kept backup; the caller holds the writer mutex across its change.
  static StoreResult<void> write_file_index(const std::filesystem::path& root,
                                            std::string_view conversation_id,
                                            const std::vector<FileEntry>& entries);
  // Under the writer mutex from the load to the end of the write: `change` edits the conversation's file
  // index entries and answers whether they are to be written back. Answers whether they were written.
  Result<bool> change_file_entries(std::string_view conversation_id,
                                   const std::function<Result<bool>(std::vector<FileEntry>&)>& change);
  // Appends a generated entry stamped now; entries with the same id stay as they are.
  Status add_file_entry(NewGeneratedFile file, std::string storage_scope,
                        std::optional<FileStorageRoot> storage_root);
  // The first generated entry of the id: its cloud-sync key (nothing when it has none or does not exist),
  // and the changes of it. A missing entry is NotFound for the changes.
  static Result<std::optional<std::string>> generated_file_logical_key(const std::filesystem::path& root,
                                                                       std::string_view file_id,
                                                                       std::string_view conversation_id);
  // False, without writing, when the entry already belongs to a message.
  Result<bool> attach_generated_file_to_message(std::string_view file_id, std::string_view conversation_id,
                                                std::string_view message_id);
  Status move_generated_file(std::string_view file_id, std::string_view conversation_id,
                             std::string_view file_name, std::string_view stored_path,
                             FileStorageRoot storage_root);
  Status relocate_generated_file(std::string_view file_id, std::string_view conversation_id,
                                 std::optional<std::string> message_id, std::string_view file_name,
                                 std::string_view stored_path, std::string_view file_type,
                                 std::uint64_t file_size, FileStorageRoot storage_root,
                                 std::string_view logical_key);
  Status set_generated_file_logical_key(std::string_view file_id, std::string_view conversation_id,
                                        std::string_view logical_key);
  // Deletes cache files that are expired, or unreadable even from their backup; answers how many it tried.
  static StoreResult<std::size_t> purge_expired_cache_entries(const std::filesystem::path& root,
                                                              async::Clock& clock = async::system_clock());

  // A store with a fresh session id and nothing done on disk (open() is the usual way in).
  explicit FileStore(std::filesystem::path root, async::Clock& clock = async::system_clock());

 private:
  // Reconciles the index with the folders, merges older logs, and records both settled when they were in
  // step and nothing changed meanwhile (waiting out one fine clock tick first when `wait_for_tick`).
  Status bring_in_step(bool wait_for_tick);
  // The title written, only while it is `expected` when one is given (`replaced` says whether it was).
  Status update_title(std::string_view id, std::optional<std::string_view> expected, std::string_view title,
                      bool* replaced = nullptr);

  std::filesystem::path root_;
  async::Clock* clock_;
  std::string session_id_;
  std::shared_ptr<async::PoisonMutex<std::monostate>> writer_mutex_;  // shared by the openings of root_
  std::shared_ptr<IndexLayout> index_layout_;                         // likewise
};

// Deletes run.lock of the conversation; a missing file is success. Takes no lock.
Status release_run_lock(const std::filesystem::path& root, std::string_view conversation_id);

// Whether any run lock this process wrote is still on the disk (written and not yet released), in any
// store: a process that stops holding none leaves no lock behind for the next start to look for.
bool holds_run_locks();

// The store-error form of the conversation id check: InvalidStructure before anything touches the disk.
StoreResult<ConversationId> check_store_conversation_id(std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
