#pragma once
// The conversation file store of one root folder: its root and the writer mutex held by every writer of
// its files. Opening prepares the folders below the root.
#include <filesystem>
#include <memory>

#include <variant>
#include "common/result.h"

#include "common/async/poison_mutex.h"

namespace tarvo::storage::file_store {

class FileStore {
 public:
  // Creates `conversations`, `shared/cache` and `audit` below the root.
  static Result<std::shared_ptr<FileStore>> open(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  async::PoisonMutex<std::monostate>& writer_mutex() { return writer_mutex_; }

  explicit FileStore(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path root_;
  async::PoisonMutex<std::monostate> writer_mutex_;
};

}  // namespace tarvo::storage::file_store
