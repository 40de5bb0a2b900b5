#pragma once
// The conversation file store of one root folder: its root and the writer mutex held by every writer of
// its files. Opening prepares the folders below the root.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async/poison_mutex.h"
#include "common/result.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

struct FileEntry;
struct FileStorageRoot;
struct NewGeneratedFile;

class FileStore {
 public:
  // Creates `conversations`, `shared/cache` and `audit` below the root.
  static Result<std::shared_ptr<FileStore>> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  async::PoisonMutex<std::monostate>& writer_mutex() { return writer_mutex_; }

  // Under the writer mutex: the conversation becomes an IM conversation (legacy "imSource" removed).
  Status migrate_im_source(std::string_view conversation_id);
  // The conversation's file_index.json entries in file order; empty when there is none.
  static StoreResult<std::vector<FileEntry>> load_file_entries(const std::filesystem::path& root,
                                                               std::string_view conversation_id);
  // Writes {"files": entries} with a kept backup; the caller holds the writer mutex across its change.
  static StoreResult<void> write_file_index(const std::filesystem::path& root,
                                            std::string_view conversation_id,
                                            const std::vector<FileEntry>& entries);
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
  static StoreResult<std::size_t> purge_expired_cache_entries(const std::filesystem::path& root);

  explicit FileStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
  async::PoisonMutex<std::monostate> writer_mutex_;
};

}  // namespace tarvo::storage::file_store
