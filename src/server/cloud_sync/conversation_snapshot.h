#pragma once
// A conversation as one device-independent document: {"conversation", "messages", "schemaVersion": 1} in
// canonical JSON, the metadata without the authorised workspace (and never the model override), every
// message with "_rev" and "seq" (null when unset).
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo::storage::file_store {
struct ConversationMeta;
struct StoredMessage;
}  // namespace tarvo::storage::file_store

namespace tarvo::server::cloud_sync {

nlohmann::json conversation_meta_to_json(const storage::file_store::ConversationMeta& meta);
nlohmann::json stored_messages_to_json(const std::vector<storage::file_store::StoredMessage>& messages);
// The canonical bytes of the snapshot of exactly these records (the caller prepares them).
std::string conversation_snapshot_bytes(const storage::file_store::ConversationMeta& meta,
                                        const std::vector<storage::file_store::StoredMessage>& messages);

}  // namespace tarvo::server::cloud_sync
