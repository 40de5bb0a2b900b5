#include "storage/user_message_sink.h"

#include <optional>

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

}  // namespace tarvo::storage
