/*
 * Encodes a conversation's metadata and messages as JSON and writes both, with a schema number, as
 * one canonical text.
 */
#include "server/cloud_sync/conversation_snapshot.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "server/cloud_sync/structured_items.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::server::cloud_sync {

using nlohmann::json;

json conversation_meta_to_json(const storage::file_store::ConversationMeta& meta) {
  return json(encode(meta));
}

json stored_messages_to_json(const std::vector<storage::file_store::StoredMessage>& messages) {
  // Starting from an array makes a conversation without messages give [] and not null. The
  // messages keep the order they came in.
  json out = json::array();
  for (const auto& message : messages) out.push_back(json(encode(message)));
  return out;
}

std::string conversation_snapshot_bytes(const storage::file_store::ConversationMeta& meta,
                                        const std::vector<storage::file_store::StoredMessage>& messages) {
  json snapshot = json::object();
  // The number is part of the bytes, so raising it changes the snapshot of every conversation.
  snapshot["schemaVersion"] = 1;
  snapshot["conversation"] = conversation_meta_to_json(meta);
  snapshot["messages"] = stored_messages_to_json(messages);
  return canonical_json_bytes(snapshot);
}

}  // namespace tarvo::server::cloud_sync
