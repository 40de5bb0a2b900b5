#pragma once
// Stored messages in the form the front end and other readers of a conversation receive: tool results
// flattened into one `toolResult`, leaked tool-call markup cleaned out of assistant text, storage-only
// fields (run id, schema version, sequence numbers, revision) dropped. The objects are plain JSON values,
// so their keys come out in ascending byte order.
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {

// One object per message, in the same order. Never fails: missing members become null or are left out.
std::vector<nlohmann::json> message_to_client_json(std::vector<StoredMessage> messages);

// One message's object; the message's parts move into it.
nlohmann::json client_message_json(StoredMessage&& message);

}  // namespace tarvo::storage::file_store
