#pragma once
// What the file and workspace routes take from the application state: the store in use (the active
// account's, else the data-home store), the file manager, the data home, and the conversation's storage
// root, the one folder its workspace files live in.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "web_api/api_error.h"

namespace tarvo::storage {
class FileManager;
}
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr std::string_view kInvalidConversationIdText = "缺少或无效的 conversationId 参数";
inline constexpr std::string_view kDefaultFolderName = "默认文件夹";

// The active account's store, else the fallback store; "会话存储不可用" when the state has neither.
Result<std::shared_ptr<storage::file_store::FileStore>> current_file_store(const WebApiState& state);
Result<std::shared_ptr<storage::FileManager>> state_file_manager(const WebApiState& state);
std::filesystem::path state_data_home(const WebApiState& state);

// True when the text holds nothing but Unicode White_Space.
bool unicode_blank(std::string_view text);

// A conversation's storage root as the workspace routes show it.
struct ConversationStorageRoot {
  std::string id;
  std::string conversation_id;
  std::filesystem::path root_path;
  std::string display_name;
  std::string authorized_at;
};

// The bound folder (named "默认文件夹" when it is the data home's `defaultFolder`, compared by component);
// else, signed in and with a `sourceProject`, the project's own folder `defaultFolder/unlinked/<sha256 hex
// of the project id>` ("unlinked:" + id); else `defaultFolder` ("default"). The two fallback folders are
// created. A conversation whose conv.json cannot be read fails.
ApiResult<ConversationStorageRoot> conversation_storage_root(const WebApiState& state,
                                                             std::string_view conversation_id);
// The root path of that storage root, neither canonicalised nor checked.
ApiResult<std::filesystem::path> resolve_conversation_workspace(const WebApiState& state,
                                                                std::string_view conversation_id);

}  // namespace tarvo::web_api
