#pragma once
// Small writes into index.json and index.json.bak in place of a whole write. A whole write leaves the
// backup holding the index as it was before that write; these writes keep the two files exactly as a whole
// write of the same entries would leave them, but touch only the bytes that change, so that a create or a
// message append costs the same however many conversations the index holds.
//
// What makes that possible is knowing where the two files differ. After its own writes this process
// remembers it (IndexLayout, one per store root, used under the store's writer mutex) together with each
// file's identity, size and times; a file changed by anybody else (a whole write replaces the file) no
// longer matches and the memory is dropped. Without it, a create still recognises the shape that one
// append leaves on disk; anything else takes the whole read and write, after which the memory is learnt
// again by reading the two files back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace tarvo::storage::file_store {

struct ConversationIndexEntry;

struct IndexFileKey {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const IndexFileKey&) const = default;
};

// The key of the file at `path` as it is now; nothing when it is not a regular file that can be looked at.
std::optional<IndexFileKey> index_file_key(const std::filesystem::path& path);

struct IndexLayout {
  // The keys below are the two files as this process last left them.
  bool known = false;
  IndexFileKey index, backup;
  // The files agree on their first `prefix` bytes and their last `suffix` bytes; only what lies between
  // differs (nothing when they are equal).
  std::uint64_t prefix = 0, suffix = 0;
  // Where each id's first entry starts (its brace), keyed by the id's JSON text; complete when
  // `entries_known`.
  bool entries_known = false;
  std::unordered_map<std::string, std::uint64_t> entries;

  void forget() {
    known = false;
    entries_known = false;
    entries.clear();
  }
};

// The tail append of a create; false when the files are not in a shape for it (the caller writes whole).
Result<bool> append_index_entry_in_place(const std::filesystem::path& index_path,
                                         const ConversationIndexEntry& entry, IndexLayout* layout);

// The new `updatedAt` of the first entry with `id`, written over the old one; false when that cannot be done
// in place (the files in another shape, a time of another length, an id not found), and the caller then
// reads and writes the index whole.
Result<bool> set_updated_at_in_place(const std::filesystem::path& index_path, std::string_view id,
                                     std::string_view updated_at, IndexLayout& layout);

// Reads the two files back after a whole write and remembers where they differ and where the entries are.
void learn_index_layout(const std::filesystem::path& index_path, IndexLayout& layout);

}  // namespace tarvo::storage::file_store
