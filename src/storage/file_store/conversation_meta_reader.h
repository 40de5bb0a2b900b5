#pragma once
// The authorised workspace of a conversation as the web API reads and changes it, and the adapter that
// answers it from the active account's store (when built with the user-scope handle and an account is
// active) or else from the store it was built over. None of the operations takes the writer mutex.
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::storage::file_store {

class FileStore;

class ConversationMetaReader {
 public:
  virtual ~ConversationMetaReader() = default;

  // Stores the workspace (its conversation id is not stored) and moves `updatedAt` to now; the index
  // entry's workspace name follows.
  virtual Status set_workspace(std::string_view conversation_id, const AuthorizedWorkspace& workspace) = 0;
  // Nothing when the conversation has no workspace; `owner` becomes the result's conversation id.
  virtual Result<std::optional<AuthorizedWorkspace>> read_workspace(std::string_view conversation_id,
                                                                    std::string_view owner) = 0;
  virtual Status clear_workspace(std::string_view conversation_id) = 0;
};

class ScopedConversationMetaReader final : public ConversationMetaReader {
 public:
  // `fallback` must be a store; `user_storage` may be none.
  explicit ScopedConversationMetaReader(std::shared_ptr<FileStore> fallback,
                                        std::shared_ptr<CurrentUserStorage> user_storage = nullptr);

  Status set_workspace(std::string_view conversation_id, const AuthorizedWorkspace& workspace) override;
  Result<std::optional<AuthorizedWorkspace>> read_workspace(std::string_view conversation_id,
                                                            std::string_view owner) override;
  Status clear_workspace(std::string_view conversation_id) override;

 private:
  std::shared_ptr<FileStore> fallback_;
  std::shared_ptr<CurrentUserStorage> user_storage_;
};

}  // namespace tarvo::storage::file_store
