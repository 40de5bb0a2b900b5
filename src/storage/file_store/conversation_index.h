#pragma once
// The store's conversation index, index.json in the store root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// A string of the index text left in place: its contents between the quotes, and whether they hold an
// escape (otherwise they are the text itself, and need no escaping to be written as JSON again).
struct TextSlice {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool escaped = false;

  std::string_view raw(std::string_view text) const { return text.substr(offset, length); }
  std::string decoded(std::string_view text) const;
};

struct IndexProjectSlices {
  TextSlice id;
  TextSlice name;
};

// An index entry as read_plain_global_index reads it, its texts as slices of the index text: the list
// route reads thousands of entries only to write most of their texts out again.
struct IndexEntrySlices {
  TextSlice id;
  TextSlice title;
  TextSlice created_at;
  TextSlice updated_at;
  bool is_archived = false;
  bool is_pinned = false;
  ConversationKind kind = ConversationKind::User;
  std::optional<TextSlice> source_label;
  std::optional<TextSlice> workspace_name;
  std::optional<IndexProjectSlices> source_project;
  std::optional<TextSlice> pinned_at;
};

// The entries of the same documents read_plain_global_index takes, as slices of `text`.
std::optional<std::vector<IndexEntrySlices>> read_plain_global_index_slices(std::string_view text);

// Writes {"conversations": entries} to `index_path` with a kept backup.
Status write_global_index(const std::filesystem::path& index_path,
                          const std::vector<ConversationIndexEntry>& entries);

// Lets `edit` change the first entry of root/index.json with `id` and writes the index back when it answers
// true; with no such entry, or a false answer, nothing is written.
Status edit_global_index_entry(const std::filesystem::path& root, std::string_view id,
                               const std::function<bool(ConversationIndexEntry&)>& edit);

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

// A count this process moves at the start and at the end of each of the index writes above: a reading of the
// index remembered with the count it began at is still the file's text while the count has not moved (what
// other processes write is told by the file's identity and times instead).
std::uint64_t global_index_write_generation();

}  // namespace tarvo::storage::file_store
