#include "storage/file_store/conversation_index.h"

#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

Result<std::vector<ConversationIndexEntry>> read_global_index(const std::filesystem::path& root) {
  auto index = read_optional_json_with_backup<GlobalIndex>(global_index_path(root));
  if (!index) return fail(index.error());
  if (!*index) return std::vector<ConversationIndexEntry>{};
  return std::move((*index)->conversations);
}

Status write_global_index(const std::filesystem::path& index_path,
                          const std::vector<ConversationIndexEntry>& entries) {
  GlobalIndex index;
  index.conversations = entries;
  return write_json_with_backup(index_path, index);
}

}  // namespace tarvo::storage::file_store
