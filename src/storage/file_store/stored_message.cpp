/*
 * Turns a StoredMessage into its JSON text or its readable text, and reads a whole log through
 * read_jsonl.
 */
#include "storage/file_store/stored_message.h"

#include "common/json_record.h"
#include "storage/file_store/jsonl.h"

namespace tarvo::storage::file_store {

std::string stored_message_json(const StoredMessage& message) { return to_json_text(encode(message)); }

std::string stored_message_text(const StoredMessage& message) {
  if (message.content.is_string()) return message.content.get<std::string>();
  if (message.content.is_object()) {
    auto it = message.content.find("text");
    if (it != message.content.end() && it->is_string()) return it->get<std::string>();
  }
  // Reached for null, numbers and arrays, and for an object whose "text" is missing or not a
  // string, such as {"text": 5}.
  return {};
}

Result<std::vector<StoredMessage>> read_jsonl_messages(const std::filesystem::path& path) {
  return read_jsonl<StoredMessage>(path);
}

}  // namespace tarvo::storage::file_store
