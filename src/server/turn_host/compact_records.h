#pragma once
// The two traces a compaction leaves in a conversation's folder: the boundary record in
// compact_boundaries.jsonl and the compaction's messages in messages.jsonl; and reading the last boundary.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::turn_host {

// The stored form of one compaction message, or nothing for a value that is not an object with a text
// "role" and a "content". `now` fills a missing createdAt.
std::optional<storage::file_store::StoredMessage> compact_value_to_stored_message(const std::string& conversation_id,
                                                                                  const nlohmann::json& value,
                                                                                  const std::string& now);

// Appends the accepted values in order; malformed ones are skipped with a warning; the first failed
// append ends the call ("Failed to persist compact transcript message: ").
Status persist_compact_messages(storage::file_store::FileStore& store, const std::string& conversation_id,
                                const std::vector<nlohmann::json>& values);

Status persist_compact_boundary(storage::file_store::FileStore& store,
                                const storage::file_store::CompactBoundaryRecord& record);

// The last record of the conversation's sidecar, nothing without one; "Failed to load compact boundary: ".
Result<std::optional<storage::file_store::CompactBoundaryRecord>> load_compact_boundary(
    const storage::file_store::FileStore& store, const std::string& conversation_id);

}  // namespace tarvo::server::turn_host
