#pragma once
// The store's conversation index, index.json in the store root.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::storage::file_store {

struct IndexLayout;

// The entries of root/index.json: empty when the file is absent (the backup is not looked at then);
// otherwise read with the backup recovery.
Result<std::vector<ConversationIndexEntry>> read_global_index(const std::filesystem::path& root);

// The index text as the index writer writes it, read without a value tree; nothing when the text needs the
// strict reader (anything unusual, valid or not), which read_global_index then uses. `text` must be UTF-8.
std::optional<GlobalIndex> read_plain_global_index(std::string_view text);

// Writes {"conversations": entries} to `index_path` with a kept backup.
Status write_global_index(const std::filesystem::path& index_path,
                          const std::vector<ConversationIndexEntry>& entries);

// Adds one entry at the end of root/index.json. The file keeps the exact text a whole write would give, and
// its backup the text before this entry, as a whole write leaves them; but in the usual case only the
// closing lines of the two are rewritten, so that a create costs the same however many conversations the
// index holds. An index or backup in any other shape (absent, empty, written by hand) and every MiB of
// growth take the whole read and write instead. `layout`, the store's memory of its index files (see
// index_in_place.h), lets the append follow other in-place writes of this process too.
Status append_global_index_entry(const std::filesystem::path& root, const ConversationIndexEntry& entry,
                                 IndexLayout* layout = nullptr);

// Sets `updatedAt` of the first entry with `id` to `updated_at`; false, with nothing written, when no entry
// has the id. The index and its backup end as a whole write leaves them; when `layout` knows the files,
// only the time and the backup's few differing bytes are written.
Result<bool> set_global_index_updated_at(const std::filesystem::path& root, std::string_view id,
                                         std::string_view updated_at, IndexLayout* layout = nullptr);

}  // namespace tarvo::storage::file_store
