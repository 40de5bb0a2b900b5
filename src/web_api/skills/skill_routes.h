#pragma once
// The skills page's routes, every one the route table binds from this folder: the installed skills (list,
// one skill, switch on or off, registry refresh), a workspace's own skills and the agent-global folder, the
// user's custom skills (list, add, delete, label), export and reveal, the skill shares (history, share,
// revoke, install from a link), the marketplace (a page of the catalogue, a package's SKILL.md before it is
// installed, the install into the signed-in user's skills) and the sync with the cloud.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "plugin/skill/registry.h"
#include "web_api/server/api_error.h"
#include "web_api/skills/skill_registry_scan.h"

namespace tarvo::web_api {

struct WebApiState;
struct WebServerState;

using SkillRouteHandler = async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>,
                                                           net::ServerRequest);

SkillRouteHandler get_skills;
SkillRouteHandler get_skills_by_skill_id;
SkillRouteHandler patch_skills_by_skill_id;
SkillRouteHandler post_skills_registry_refresh;
SkillRouteHandler get_skills_workspace;
SkillRouteHandler post_skills_agent_global_open_directory;
SkillRouteHandler get_skills_custom;
SkillRouteHandler post_skills_custom;
SkillRouteHandler delete_skills_custom_by_skill_id;
SkillRouteHandler patch_skills_custom_by_skill_id;
SkillRouteHandler get_skills_export;
SkillRouteHandler post_skills_export;
SkillRouteHandler post_skills_export_reveal;
SkillRouteHandler get_skills_shares;
SkillRouteHandler post_skills_shares;
SkillRouteHandler delete_skills_shares_by_storage_id;
SkillRouteHandler post_skills_shares_install;

// The marketplace (marketplace_routes.cpp).
// GET /api/v1/skills/marketplace?page=&size=&category=&search=
async::Task<net::ServerResponse> get_skills_marketplace(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request);
// GET /api/v1/skills/marketplace/{package_id}/preview?pluginId=
async::Task<net::ServerResponse> get_skills_marketplace_preview(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request);
// POST /api/v1/skills/marketplace/{package_id}/install {"pluginId"}
async::Task<net::ServerResponse> post_skills_marketplace_install(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request);

// POST /api/v1/skills/sync: the sync with the cloud, as a background job (skill_sync.cpp).
async::Task<net::ServerResponse> post_skills_sync(std::shared_ptr<WebServerState> state,
                                                  net::ServerRequest request);

// Scans once more and tells the browsers "skill:registry-refreshed". Blocking.
ApiResult<nlohmann::json> announce_skill_registry_refresh(const WebServerState& state);

// Takes `skill_id` and `folder_name` out of the user's disabled skills. Blocking.
ApiResult<void> refresh_skill_enablement(const WebApiState& api, const std::string& skill_id,
                                         const std::string& folder_name);

}  // namespace tarvo::web_api
