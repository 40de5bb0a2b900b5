/*
 * Takes the file manager and a conversation's workspace folder out of the application state, and
 * hands back an error value when the manager is not set or the root lookup fails.
 */
#include "web_api/files/workspace_stores.h"

#include "storage/file_manager.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_workspace_root.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

Result<std::shared_ptr<storage::FileManager>> state_file_manager(const WebApiState& state) {
  // Checked here so that a successful result holds a non-null pointer.
  if (!core(state).file_manager) return fail("文件管理器不可用");
  return core(state).file_manager;
}

ApiResult<fs::path> resolve_conversation_workspace(const WebApiState& state, std::string_view conversation_id) {
  auto root = list_conversation_storage_roots(state, conversation_id);
  if (!root) return tl::unexpected(root.error());
  return std::move(root->root_path);
}

}  // namespace tarvo::web_api
