/*
 * Checks the id, reads the conversation's meta, changes it and writes it back, then carries the
 * workspace's display name over to the global index.
 */
#include "storage/file_store/workspace_binding.h"

#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

Status set_conversation_workspace(const std::filesystem::path& root, std::string_view conversation_id,
                                  std::optional<PersistedAuthorizedWorkspace> workspace,
                                  bool touch_updated_at, const async::Clock& clock) {
  auto checked = check_conversation_id(conversation_id);
  // Only the message is carried over: the error reads "Invalid structure: ..." and has no OS code.
  if (!checked) return fail(FileStoreError::invalid_structure(checked.error().message()).to_error());
  auto meta = read_conversation_meta(root, conversation_id);
  if (!meta) return fail(meta.error());
  // Copied before the workspace is moved into the meta; left as none, it clears the index entry's
  // name.
  std::optional<std::string> name;
  if (workspace) name = workspace->display_name;
  meta->authorized_workspace = std::move(workspace);
  if (touch_updated_at) meta->updated_at = stamp_now(clock);
  // Returning here keeps the index from naming a workspace that conv.json failed to take.
  if (auto written = write_conversation_meta(conversation_meta_path(root, *checked), *meta); !written)
    return written;

  return edit_global_index_entry(root, conversation_id, [&](ConversationIndexEntry& entry) {
    entry.workspace_name = std::move(name);
    return true;
  });
}

}  // namespace tarvo::storage::file_store
