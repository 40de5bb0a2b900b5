#include "web_api/workspace_stores.h"

#include <system_error>

#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/path_ids.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

Result<std::shared_ptr<storage::file_store::FileStore>> current_file_store(const WebApiState& state) {
  std::shared_ptr<storage::file_store::FileStore> fallback =
      state.store_resolver ? state.store_resolver->root_store : state.boot.root_store;
  auto store = storage::resolve_file_store(fallback, state.user_storage);
  if (!store) return fail("会话存储不可用");
  return store;
}

Result<std::shared_ptr<storage::FileManager>> state_file_manager(const WebApiState& state) {
  if (!state.file_manager) return fail("文件管理器不可用");
  return state.file_manager;
}

fs::path state_data_home(const WebApiState& state) {
  return state.data_home ? *state.data_home : state.boot.data_home;
}

bool unicode_blank(std::string_view text) { return unicode::trim(text).empty(); }

namespace {

// Component by component, without touching the disk.
bool same_components(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (;; ++ia, ++ib) {
    // Trailing separators give an empty last component: they do not make another folder.
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
  }
}

ApiResult<fs::path> created_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(unprocessable_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
  return folder;
}

}  // namespace

ApiResult<ConversationStorageRoot> conversation_storage_root(const WebApiState& state,
                                                             std::string_view conversation_id) {
  if (!storage::ConversationIdRules::check(conversation_id))
    return tl::unexpected(unprocessable_error(std::string(kInvalidConversationIdText)));
  auto store = current_file_store(state);
  if (!store) return tl::unexpected(unprocessable_error(store.error().message()));
  const fs::path default_folder = state_data_home(state) / "defaultFolder";

  auto meta = storage::file_store::read_conversation_meta((*store)->root(), conversation_id);
  if (!meta) return tl::unexpected(api_error_from_general_error(meta.error()));
  const std::string id(conversation_id);
  if (const auto& bound = meta->authorized_workspace) {
    ConversationStorageRoot root{bound->id, id, fs::path(bound->root_path), bound->display_name, bound->authorized_at};
    if (same_components(root.root_path, default_folder)) root.display_name = std::string(kDefaultFolderName);
    return root;
  }
  // A project's own folder only for the signed-in account's conversations.
  if (state.user_storage && state.user_storage->file_store() == *store && meta->source_project) {
    const auto& project = *meta->source_project;
    auto folder = created_folder(default_folder / "unlinked" / sha256_hex(project.id));
    if (!folder) return tl::unexpected(folder.error());
    return ConversationStorageRoot{"unlinked:" + project.id, id, *folder, project.name,
                                   format_rfc3339(std::chrono::system_clock::now())};
  }
  auto folder = created_folder(default_folder);
  if (!folder) return tl::unexpected(folder.error());
  return ConversationStorageRoot{"default", id, *folder, std::string(kDefaultFolderName),
                                 format_rfc3339(std::chrono::system_clock::now())};
}

ApiResult<fs::path> resolve_conversation_workspace(const WebApiState& state, std::string_view conversation_id) {
  auto root = conversation_storage_root(state, conversation_id);
  if (!root) return tl::unexpected(root.error());
  return std::move(root->root_path);
}

}  // namespace tarvo::web_api
