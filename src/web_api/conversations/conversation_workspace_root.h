#pragma once
// The folder a conversation works in: the folder bound to it, else (signed in, for a conversation of a
// cloud project without a local folder) a per-project folder below the shared default folder, else the
// default folder itself. The two derived folders are created when missing.
#include <filesystem>
#include <string>
#include <string_view>

#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kDefaultFolderDisplayName = "默认文件夹";

struct ConversationWorkspace {
  std::string id;  // the stored binding's id, "unlinked:" + cloud project id, or "default"
  std::string conversation_id;
  std::filesystem::path root_path;
  std::string display_name;
  std::string authorized_at;  // RFC 3339: the stored time, or now for the derived folders
  bool operator==(const ConversationWorkspace&) const = default;
};

// <data home>/defaultFolder.
std::filesystem::path default_workspace_folder(const std::filesystem::path& data_home);
// <base>/unlinked/<lower-case hex SHA-256 of the project id's bytes>.
std::filesystem::path cloud_unlinked_marker_path(const std::filesystem::path& base,
                                                 std::string_view project_id);

// Unprocessable "缺少或无效的 conversationId 参数" for an unsafe id (nothing touched); the metadata reader's
// message when conv.json cannot be read; the system's text when a folder cannot be created. Blocking.
ApiResult<ConversationWorkspace> list_conversation_storage_roots(const WebApiState& state,
                                                                 std::string_view conversation_id);

}  // namespace tarvo::web_api
