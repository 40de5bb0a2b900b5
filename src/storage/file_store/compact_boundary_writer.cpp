/*
 * Checks the record's own conversation id before waiting for the store's lock, then appends the
 * record as a line.
 */
#include "storage/file_store/compact_boundary_writer.h"

#include "storage/file_store/file_store.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

Status append_compact_boundary(FileStore& store, const CompactBoundaryRecord& record) {
  auto checked = check_conversation_id(record.conversation_id);
  // The same bad id is an Io error in read_compact_boundaries.
  if (!checked) return fail(FileStoreError::invalid_structure(checked.error().message()).to_error());
  auto guard = store.writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  // The guard lives until the append has returned.
  return append_json_line(compact_boundaries_path(store.root(), *checked), record);
}

}  // namespace tarvo::storage::file_store
