#include "storage/user_message_sink.h"

#include <optional>
#include <string>

#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage {

Status UserMessageSink::insert(std::string_view message_id, std::string_view conversation_id,
                               std::string_view role, std::string_view content_json) {
  auto store = resolve_file_store(fallback_, user_storage_);
  if (!store) return fail("no conversation store to persist the message into");
  return store->append_message_parts(message_id, conversation_id, role, content_json, std::nullopt);
}

std::uint64_t UserMessageSink::bind_scope() const {
  return user_storage_ ? user_storage_->scope_generation() : 0;
}

Status UserMessageSink::insert_bound(std::uint64_t scope, std::string_view message_id,
                                     std::string_view conversation_id, std::string_view role,
                                     std::string_view content_json) {
  if (!user_storage_) return insert(message_id, conversation_id, role, content_json);
  // The read lock keeps the scope from switching between the check and the append.
  auto guard = user_storage_->read_guard();
  if (user_storage_->scope_generation() != scope)
    return fail("the account changed after the message was queued (scope generation " + std::to_string(scope) +
                ", now " + std::to_string(user_storage_->scope_generation()) + "); message dropped");
  std::shared_ptr<file_store::FileStore> store;
  if (const auto* active = guard.scope()) store = active->file_store;
  if (!store) store = fallback_;
  if (!store) return fail("no conversation store to persist the message into");
  return store->append_message_parts(message_id, conversation_id, role, content_json, std::nullopt);
}

}  // namespace tarvo::storage
