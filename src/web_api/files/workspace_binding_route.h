#pragma once
// Binding a conversation to a local folder: the folder checks every binding passes, and the signed-in
// binding, which ties the folder to a project under the cloud sync lock and refuses to write for an
// account that is no longer the active one.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "storage/current_user_storage.h"
#include "web_api/http/api_error.h"
#include "web_api/files/workspace_project_links.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

inline constexpr std::string_view kAccountSwitchedText = "账号已切换，已取消旧账号的本机项目关联";

// A folder that may be bound: `path` trimmed and canonicalised (a relative one against the current
// folder; "无法解析目录: " + the system's text), a folder ("路径不是目录"), and its name: the last
// component when it is UTF-8 and not blank, else "工作目录".
struct WorkspaceFolder {
  std::filesystem::path root_path;
  std::string display_name;
};
ApiResult<WorkspaceFolder> workspace_folder_from(std::string_view path);

struct SignedInBinding {
  std::filesystem::path root_path;
  std::shared_ptr<storage::file_store::FileStore> store;  // the active account's, taken before the wait
  std::string conversation_id;
  std::string display_name;
};

struct AccountSwitched {};
using BindingOutcome = std::variant<nlohmann::json, AccountSwitched>;

// Holds the user scope's read lock throughout. Nothing is written unless the generation, the scope and
// its key are still those captured.
Result<BindingOutcome> bind_conversation_workspace(const storage::CurrentUserStorage& user_storage,
                                                   storage::KeyAndGeneration captured, const SignedInBinding& request,
                                                   WorkspaceProjectLinks& projects);

}  // namespace tarvo::web_api
