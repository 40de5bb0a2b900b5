#pragma once
// The message write queue's sink for a chat runtime. A write is bound, when it is queued, to the account
// scope active then (its generation): the worker writes it into that scope's store, or the fallback store
// when it was queued while nobody was signed in, and refuses it when the scope has changed since, so a
// message never lands in another account's conversations.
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
  std::uint64_t bind_scope() const override;
  Status insert_bound(std::uint64_t scope, std::string_view message_id, std::string_view conversation_id,
                      std::string_view role, std::string_view content_json) override;

 private:
  std::shared_ptr<CurrentUserStorage> user_storage_;
  std::shared_ptr<file_store::FileStore> fallback_;
};

}  // namespace tarvo::storage
