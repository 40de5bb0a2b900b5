#pragma once
// The message write queue's sink for a chat runtime: each insert goes to the store of the active user scope
// at the moment the worker takes it, else to the runtime's fallback store.
#include <memory>
#include <string_view>

#include "storage/message_write_queue.h"

namespace tarvo::storage {

class CurrentUserStorage;
namespace file_store {
class FileStore;
}

class UserMessageSink final : public MessageWriteSink {
 public:
  UserMessageSink(std::shared_ptr<CurrentUserStorage> user_storage,
                  std::shared_ptr<file_store::FileStore> fallback)
      : user_storage_(std::move(user_storage)), fallback_(std::move(fallback)) {}

  // Appends the message to the chosen store's messages.jsonl; content that is not one JSON value is refused
  // with the JSON reader's error and nothing is written.
  Status insert(std::string_view message_id, std::string_view conversation_id, std::string_view role,
                std::string_view content_json) override;

 private:
  std::shared_ptr<CurrentUserStorage> user_storage_;
  std::shared_ptr<file_store::FileStore> fallback_;
};

}  // namespace tarvo::storage
