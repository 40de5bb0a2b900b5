#pragma once
// Reading a conversation's message log back: the single file messages.jsonl where the last line of each id
// wins, the snapshot marker that rules out the legacy log, and the legacy sharded log otherwise.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file_store/store_error.h"
#include "storage/file_store/stored_message.h"
#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

std::filesystem::path messages_jsonl_path(const std::filesystem::path& root,
                                          const ConversationId& conversation_id);
std::filesystem::path snapshot_marker_path(const std::filesystem::path& root,
                                           const ConversationId& conversation_id);

// Distinct messages in order: records without `sequence` first, then by `sequence`, then `createdAt`, then
// `id`, each text compared as bytes. Takes no lock.
StoreResult<std::vector<StoredMessage>> read_conversation_messages(const std::filesystem::path& root,
                                                                   std::string_view conversation_id);
// The same with the error as the general error value.
Result<std::vector<StoredMessage>> load_conversation_messages(const std::filesystem::path& root,
                                                              std::string_view conversation_id);

// Hands each message of messages.jsonl to `on_message` as it is read, when the file already holds the answer
// of read_conversation_messages line by line: every line well-formed, each id once, in the order above.
// True when it did; false as soon as it cannot (an empty or missing file, a repeated id, a line out of order
// or malformed, a read failure): what was handed over is then to be discarded and read_conversation_messages
// answers instead. A long log is so read without all of its messages held at once.
bool stream_ordered_messages(const std::filesystem::path& root, std::string_view conversation_id,
                             const std::function<void(StoredMessage&&)>& on_message);

// The single-file order above; records are distinct by id.
bool single_file_order_less(const StoredMessage& a, const StoredMessage& b);
// Last line of each id wins, keeping the position of its first line, then the single-file order.
std::vector<StoredMessage> distinct_in_single_file_order(std::vector<StoredMessage> records);

}  // namespace tarvo::storage::file_store
