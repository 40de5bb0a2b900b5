/*
 * Turns an id from a request into a checked one and picks the file store a route works on, with
 * missing ids, stores or sign-ins expressed as API errors.
 */
#include "web_api/conversations/conversation_route_support.h"

#include <string>

#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

// The key only names the parameter in the error text, as with "conversationId" in the export
// route.
ApiResult<storage::ConversationId> require_safe_id(std::string_view key, std::string_view text) {
  auto id = storage::ConversationId::parse(text);
  if (!id) return tl::unexpected(unprocessable_error("缺少或无效的 " + std::string(key) + " 参数"));
  return std::move(*id);
}

std::shared_ptr<storage::file_store::FileStore> resolve_store(const WebApiState& state) {
  // A store resolver, when set, decides alone: its answer is returned even if it is null, with no
  // fallback to the boot store.
  if (core(state).store_resolver) return core(state).store_resolver->file_store();
  return storage::resolve_file_store(core(state).boot.root_store, core(state).user_storage);
}

ApiResult<std::shared_ptr<storage::file_store::FileStore>> require_store(const WebApiState& state) {
  auto store = resolve_store(state);
  if (!store) return tl::unexpected(unprocessable_error("会话存储不可用"));
  return store;
}

// Looks only at the user storage, so a state that satisfies require_store through the boot store
// can still be refused here.
ApiResult<std::shared_ptr<storage::file_store::FileStore>> require_login(const WebApiState& state) {
  auto store = core(state).user_storage ? core(state).user_storage->file_store() : nullptr;
  if (!store) return tl::unexpected(not_signed_in_error());
  return store;
}

std::optional<std::filesystem::path> store_root(const WebApiState& state) {
  auto store = resolve_store(state);
  if (!store) return std::nullopt;
  return store->root();
}

}  // namespace tarvo::web_api
