#pragma once
// The signed-in user's installed skills as an index, read fresh from their folders: what the skill routes
// list and what an employee's dispatch prompt names, so the run logic reads it without the routes.
#include <filesystem>

#include "plugin/skill/registry.h"
#include "storage/current_user_storage.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The signed-in user's folders; Unprocessable "未登录" without a state or an account.
ApiResult<storage::UserPaths> skill_user_paths(const WebApiState* api);

// The data home the state was started on.
std::filesystem::path skill_data_home(const WebApiState& api);

// A fresh index of the user's, the data home's and the agent-global skills; "未登录" without an account.
// Blocking (it scans the folders).
ApiResult<plugin::skill::SharedSkillRegistry> list_skills_for_api(const WebApiState& api);
// The same for the account whose folders `account` gives (work holding its account's handle), whoever is
// signed in now.
ApiResult<plugin::skill::SharedSkillRegistry> list_skills_for_api(const WebApiState& api,
                                                                  const storage::UserPathsProvider& account);

}  // namespace tarvo::web_api
