#pragma once
// The store's conversation index, index.json in the store root.
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::storage::file_store {

// The entries of root/index.json: empty when the file is absent (the backup is not looked at then);
// otherwise read with the backup recovery.
Result<std::vector<ConversationIndexEntry>> read_global_index(const std::filesystem::path& root);

// Writes {"conversations": entries} to `index_path` with a kept backup.
Status write_global_index(const std::filesystem::path& index_path,
                          const std::vector<ConversationIndexEntry>& entries);

}  // namespace tarvo::storage::file_store
