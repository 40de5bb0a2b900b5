/*
 * Turns a conversation id into a log path and that log into typed records, stopping at the first
 * step that fails and wrapping its error.
 */
#include "storage/file_store/compact_boundary.h"

#include "storage/file_store/jsonl.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

StoreResult<std::vector<CompactBoundaryRecord>> read_compact_boundaries(const std::filesystem::path& root,
                                                                        std::string_view conversation_id) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(FileStoreError::io(checked.error()));
  // The path is built from the checked id, not the raw argument.
  auto records = read_jsonl<CompactBoundaryRecord>(compact_boundaries_path(root, *checked));
  if (!records) return fail(FileStoreError::io(records.error()));
  return std::move(*records);
}

}  // namespace tarvo::storage::file_store
