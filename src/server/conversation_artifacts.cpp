#include "server/conversation_artifacts.h"

#include <nlohmann/json.hpp>

#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server {

namespace fs = std::filesystem;

Result<std::vector<fs::path>> conversation_workspace_root(storage::file_store::FileStore& store,
                                                          const fs::path& data_home,
                                                          std::string_view conversation_id) {
  (void)data_home;  // the store's root is the account's root under it
  auto checked = storage::file_store::check_store_conversation_id(conversation_id);
  if (!checked) return fail(checked.error().to_error());
  std::vector<fs::path> roots;
  // A conversation without a readable conv.json simply has no authorised workspace.
  if (auto meta = storage::file_store::read_conversation_meta(store.root(), conversation_id);
      meta && meta->authorized_workspace && !meta->authorized_workspace->root_path.empty())
    roots.emplace_back(meta->authorized_workspace->root_path);
  for (const char* key : {"workspacePath", "defaultFolder"}) {
    auto value = store.get_config_value(key);
    if (!value) return fail(value.error());
    if (*value && !(*value)->empty()) roots.emplace_back(**value);
  }
  roots.push_back(store.root() / "conversations" / std::string(conversation_id));
  return roots;
}

Status record_conversation_artifacts(storage::file_store::FileStore& store, std::string_view conversation_id,
                                     std::string_view file_id, bool refresh_links) {
  (void)refresh_links;
  auto entry = storage::file_store::find_generated_file_value(store.root(), file_id, conversation_id);
  if (!entry) return fail(entry.error());
  if (!*entry)
    return fail("generated file " + std::string(file_id) + " in conversation " + std::string(conversation_id));
  const nlohmann::json& view = **entry;
  auto rewrite = [&](nlohmann::json& content) {
    if (!content.is_object()) return false;
    auto files = content.find("generatedFiles");
    if (files == content.end() || !files->is_array()) return false;
    bool changed = false;
    for (auto& item : *files) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string() || *id != file_id) continue;
      const nlohmann::json before = item;
      for (const char* key : {"fileName", "fileType", "fileSize", "storageScope", "storageRoot", "version"})
        if (view.contains(key)) item[key] = view[key];
      if (view.contains("storedPath")) item["filePath"] = view["storedPath"];
      changed = changed || item != before;
    }
    return changed;
  };
  return store.rewrite_file_links_in_messages(conversation_id, rewrite);
}

}  // namespace tarvo::server
