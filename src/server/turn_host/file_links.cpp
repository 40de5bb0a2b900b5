/*
 * Resolves the conversation's link roots once, then lets the store walk the messages and call back
 * into the link rewriter for each content it visits.
 */
#include "server/turn_host/file_links.h"

#include <nlohmann/json.hpp>

#include "server/artifact_links.h"
#include "server/conversation_artifacts.h"
#include "storage/file_store/file_store.h"

namespace tarvo::server::turn_host {

Status rewrite_file_links_in_messages(storage::file_store::FileStore& store, const std::filesystem::path& data_home,
                                      std::string_view conversation_id, const std::filesystem::path& old_path,
                                      const std::filesystem::path& new_path) {
  auto roots = conversation_workspace_root(store, data_home, conversation_id);
  if (!roots) return fail(roots.error());
  // Captures by reference, which is sound only while the store calls it before returning; the
  // paths and roots live in this call.
  auto rewrite = [&](nlohmann::json& content) {
    return rewrite_message_artifact_links(content, old_path, new_path, *roots);
  };
  return store.rewrite_file_links_in_messages(conversation_id, rewrite);
}

}  // namespace tarvo::server::turn_host
