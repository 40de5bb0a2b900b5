#pragma once
// How the web API reaches a conversation's uploaded and generated files, and the adapter that answers it
// from a file store: the active account's store when it was built with the user-scope handle and an
// account is active, otherwise the store it was built over. The pick is made anew at every call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::storage::file_store {

class FileStore;

class FileIndexStore {
 public:
  virtual ~FileIndexStore() = default;

  virtual Status add_uploaded_file(std::string_view file_id, std::string_view conversation_id,
                                   std::string_view file_name, std::string_view stored_path,
                                   std::string_view file_type, std::uint64_t file_size,
                                   std::optional<std::string> parsed_summary) = 0;
  virtual Result<std::optional<nlohmann::json>> find_uploaded_file(std::string_view file_id,
                                                                   std::string_view conversation_id) = 0;
  virtual Result<std::vector<nlohmann::json>> list_uploaded_files(std::string_view conversation_id) = 0;
  virtual Status remove_uploaded_file(std::string_view file_id, std::string_view conversation_id) = 0;
  virtual Status add_generated_file(NewGeneratedFile file) = 0;
  virtual Result<std::optional<nlohmann::json>> find_generated_file(std::string_view file_id,
                                                                    std::string_view conversation_id) = 0;
  virtual Result<std::vector<nlohmann::json>> list_latest_generated_files(
      std::string_view conversation_id) = 0;
};

// Under the writer mutex: appends an upload entry whose uploadedAt equals its createdAt (now).
Status add_uploaded_file(FileStore& store, std::string_view file_id, std::string_view conversation_id,
                         std::string_view file_name, std::string_view stored_path, std::string_view file_type,
                         std::uint64_t file_size, std::optional<std::string> parsed_summary);
// A file the user attached, as its conversation's file index records it.
struct NewUploadedFile {
  std::string file_id;
  std::string file_name;
  std::string stored_path;
  std::string file_type;
  std::uint64_t file_size = 0;
};
// The entry of the attached file a message's content names in its "files" ({"id", "fileName", "filePath",
// "fileType"}), its stored path in the data-home form where it lies in one of those folders; none when the
// path is empty or names no regular file.
std::optional<NewUploadedFile> named_uploaded_file(const std::filesystem::path& data_home,
                                                   const nlohmann::json& file);
// The files the contents of `messages` name in their "files", in message order.
std::vector<NewUploadedFile> files_named_by_messages(const std::filesystem::path& data_home,
                                                     const std::vector<StoredMessage>& messages);
// Under the writer mutex, in one write: an upload entry (as add_uploaded_file makes it) for each file whose
// stored path no upload entry of the conversation names yet, so a file sent again is recorded once. A file
// id another upload entry already has is replaced by `fresh_id()`. Nothing is written to a conversation
// deleted while this process runs, nor when every file is recorded already. Answers the ids added.
Result<std::vector<std::string>> add_uploaded_files_once(FileStore& store, std::string_view conversation_id,
                                                         std::vector<NewUploadedFile> files,
                                                         const std::function<std::string()>& fresh_id);
// The same on a store root that no open store writes (another account's, read at a start), without the
// writer mutex; `now` stamps the entries.
Result<std::vector<std::string>> add_uploaded_files_once_unlocked(
    const std::filesystem::path& root, std::string_view conversation_id, std::vector<NewUploadedFile> files,
    const std::function<std::string()>& fresh_id, const std::string& now);
// Under the writer mutex: removes every upload entry with the id; writes nothing when none matched.
Status remove_uploaded_file(FileStore& store, std::string_view file_id, std::string_view conversation_id);

class ScopedFileIndexStore final : public FileIndexStore {
 public:
  // `fallback` must be a store; `user_storage` may be none.
  explicit ScopedFileIndexStore(std::shared_ptr<FileStore> fallback,
                                std::shared_ptr<CurrentUserStorage> user_storage = nullptr);

  Status add_uploaded_file(std::string_view file_id, std::string_view conversation_id,
                           std::string_view file_name, std::string_view stored_path,
                           std::string_view file_type, std::uint64_t file_size,
                           std::optional<std::string> parsed_summary) override;
  Result<std::optional<nlohmann::json>> find_uploaded_file(std::string_view file_id,
                                                           std::string_view conversation_id) override;
  Result<std::vector<nlohmann::json>> list_uploaded_files(std::string_view conversation_id) override;
  Status remove_uploaded_file(std::string_view file_id, std::string_view conversation_id) override;
  Status add_generated_file(NewGeneratedFile file) override;
  Result<std::optional<nlohmann::json>> find_generated_file(std::string_view file_id,
                                                            std::string_view conversation_id) override;
  Result<std::vector<nlohmann::json>> list_latest_generated_files(std::string_view conversation_id) override;

 private:
  std::shared_ptr<FileStore> pick() const;

  std::shared_ptr<FileStore> fallback_;
  std::shared_ptr<CurrentUserStorage> user_storage_;
};

}  // namespace tarvo::storage::file_store
