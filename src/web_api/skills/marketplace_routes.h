#pragma once
// The skill marketplace routes: one page of the catalogue, the SKILL.md text of a package before it is
// installed, and the install into the signed-in user's skills.
#include <memory>

#include "common/async/task.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

// GET /api/v1/skills/marketplace?page=&size=&category=&search=
async::Task<net::ServerResponse> get_skills_marketplace(std::shared_ptr<WebServerState> state, net::ServerRequest request);
// GET /api/v1/skills/marketplace/{package_id}/preview?pluginId=
async::Task<net::ServerResponse> get_skills_marketplace_preview(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request);
// POST /api/v1/skills/marketplace/{package_id}/install {"pluginId"}
async::Task<net::ServerResponse> post_skills_marketplace_install(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request);

}  // namespace tarvo::web_api
