#pragma once
// The conversation file store of one root folder: its root and the writer mutex held by every writer of
// its files. Opening prepares the folders below the root.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "common/async/poison_mutex.h"
#include "common/result.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

struct FileEntry;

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
  // Deletes cache files that are expired, or unreadable even from their backup; answers how many it tried.
  static StoreResult<std::size_t> purge_expired_cache_entries(const std::filesystem::path& root);

  explicit FileStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
  async::PoisonMutex<std::monostate> writer_mutex_;
};

}  // namespace tarvo::storage::file_store
