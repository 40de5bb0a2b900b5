#pragma once
// The sharded message log of older stores: "messages.<n>.jsonl" shards, `_current` naming the shard that
// took appends ("N:M"), `_current.tmp` as its temporary. Messages are identified by "seq:<seq>" or
// "id:<id>" and a later record replaces an earlier one only with a greater `_rev`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/file_store/store_error.h"
#include "storage/file_store/stored_message.h"
#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

std::filesystem::path legacy_shard_path(const std::filesystem::path& root,
                                        const ConversationId& conversation_id, std::uint64_t n);

// N of `_current` (promoting a readable `_current.tmp` when `_current` cannot be read); 1 for anything
// that is not exactly two unsigned decimal numbers around one colon.
std::uint64_t read_current_shard_number(const std::filesystem::path& root,
                                        const ConversationId& conversation_id);

// (n, path) when the entry's name is "messages." + an unsigned 32-bit number (optional "+") + ".jsonl".
std::optional<std::pair<std::uint32_t, std::filesystem::path>> parse_shard_file_name(
    const std::filesystem::path& entry);

// "seq:<seq>" when the record has one, else "id:<id>".
std::string legacy_message_key(const StoredMessage& message);

// Every record of the shards 1..N that exist, shard by shard in ascending order, duplicates kept;
// unreadable shards are skipped. Only the shards present in the folder are visited, so a huge N costs
// nothing.
std::vector<StoredMessage> read_legacy_shard_records(const std::filesystem::path& root,
                                                     const ConversationId& conversation_id, std::uint64_t n);

// The legacy log as distinct messages (greatest `_rev` per key, the earlier on a tie) in legacy order.
std::vector<StoredMessage> read_legacy_messages(const std::filesystem::path& root,
                                                const ConversationId& conversation_id);

// Merges all shards (ascending n) into messages.jsonl, renumbering `sequence` 1, 2, 3 ... and clearing `seq`
// and `_rev`, then deletes the shards, `_current` and `_current.tmp`. All or nothing: the merged log is built
// under a temporary name and moved into place before anything is deleted. Lines already in messages.jsonl
// stay in front of the merged ones.
StoreResult<void> migrate_message_shards_to_single_file(const std::filesystem::path& root,
                                                        std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
