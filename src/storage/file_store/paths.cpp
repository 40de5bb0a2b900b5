/*
 * Derives file locations in a store by joining names onto the root; the per-conversation ones go
 * through conversation_dir, so the directory layout is set there.
 */
#include "storage/file_store/paths.h"

#include <string>

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

fs::path with_appended_extension(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  std::string name = path.filename().string();
  // The old extension stays because the name is extended as text; replace_extension would turn
  // index.json into index.bak.
  name += '.';
  name += suffix;
  out.replace_filename(name);
  return out;
}

// An absolute right-hand side would make operator/ drop the root, hence the checked id type
// instead of a plain string.
fs::path conversation_dir(const fs::path& root, const ConversationId& conversation_id) {
  return root / "conversations" / fs::path(conversation_id.str());
}

fs::path conversation_meta_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "conv.json";
}

fs::path compact_boundaries_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "compact_boundaries.jsonl";
}

fs::path file_index_path(const fs::path& root, const ConversationId& conversation_id) {
  return conversation_dir(root, conversation_id) / "file_index.json";
}

fs::path global_index_path(const fs::path& root) { return root / "index.json"; }

}  // namespace tarvo::storage::file_store
