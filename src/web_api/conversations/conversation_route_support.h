#pragma once
// What the conversation routes (and the other routes that work on one conversation) share: the one check
// of an id taken from a request before it is joined into a path, the choice of the file store, and the
// sign-in check that hands out the signed-in user's store.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "storage/path_ids.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

struct WebApiState;

// The id as one safe path segment (not empty, not "." or "..", none of "/", "\", ":" or NUL), else
// Unprocessable "缺少或无效的 {key} 参数". Conversation, agent and employee ids all go through it.
ApiResult<storage::ConversationId> require_safe_id(std::string_view key, std::string_view text);

// The active user's store, else the data-home store opened at start; none only in states built by hand.
std::shared_ptr<storage::file_store::FileStore> resolve_store(const WebApiState& state);
// The same as an answer: Unprocessable "会话存储不可用" when there is no store at all.
ApiResult<std::shared_ptr<storage::file_store::FileStore>> require_store(const WebApiState& state);

// The signed-in user's store, or Unprocessable "未登录".
ApiResult<std::shared_ptr<storage::file_store::FileStore>> require_login(const WebApiState& state);

// The root folder of the chosen store: the user root while signed in, the data home otherwise.
std::optional<std::filesystem::path> store_root(const WebApiState& state);

}  // namespace tarvo::web_api
