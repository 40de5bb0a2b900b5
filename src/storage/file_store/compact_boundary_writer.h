#pragma once
// Appending a finished compaction to its conversation's compact_boundaries.jsonl.
#include "common/result.h"
#include "storage/file_store/compact_boundary.h"

namespace tarvo::storage::file_store {

class FileStore;

// Under the store's writer mutex: one marked line (compact JSON, TAB, U+2713, line feed) written with one
// write to the log of the record's conversation_id, creating folder and file. A conversation id that is
// not one path component is refused before anything is touched.
Status append_compact_boundary(FileStore& store, const CompactBoundaryRecord& record);

}  // namespace tarvo::storage::file_store
