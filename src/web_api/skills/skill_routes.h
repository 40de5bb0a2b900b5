#pragma once
// The skills page's routes, every one the route table binds from this folder: the installed skills (list,
// one skill, switch on or off, registry refresh), a workspace's own skills and the agent-global folder, the
// user's custom skills (list, add, delete, label), export and reveal, the skill shares (history, share,
// revoke, install from a link), the marketplace (a page of the catalogue, a package's SKILL.md before it is
// installed, the install into the signed-in user's skills) and the sync with the cloud.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "plugin/skill/registry.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"
#include "web_api/skills/skill_registry_scan.h"

namespace tarvo::web_api {

struct WorkspaceSkillsQuery {
  std::optional<std::string> conversation_id;
  std::optional<std::string> workspace_path;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WorkspaceSkillsQuery",
                         field("conversationId", &WorkspaceSkillsQuery::conversation_id),
                         field("workspacePath", &WorkspaceSkillsQuery::workspace_path));
  }
};

struct SkillExportRequest {
  std::optional<std::string> destination;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SkillExportRequest", field("destination", &SkillExportRequest::destination))
        .accept_array();
  }
};

struct SkillExportFileRequest {
  std::string file_name;
  std::string location;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SkillExportFileRequest", field("fileName", &SkillExportFileRequest::file_name),
                         field("location", &SkillExportFileRequest::location))
        .accept_array();
  }
};

struct SkillEnabledPatch {
  bool enabled = false;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SkillEnabledPatch", field("enabled", &SkillEnabledPatch::enabled)).accept_array();
  }
};

struct SharedSkillInstallRequest {
  std::string link_or_storage_id;
  bool force = false;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SharedSkillInstallRequest",
                         field("linkOrStorageId", &SharedSkillInstallRequest::link_or_storage_id),
                         field("force", &SharedSkillInstallRequest::force).or_default())
        .accept_array();
  }
};

struct CustomSkillRenameRequest {
  std::string label;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CustomSkillRenameRequest", field("label", &CustomSkillRenameRequest::label))
        .accept_array();
  }
};

struct CustomSkillInstallRequest {
  std::string source_path;
  bool force = false;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("CustomSkillInstallRequest",
                         field("sourcePath", &CustomSkillInstallRequest::source_path),
                         field("force", &CustomSkillInstallRequest::force).or_default())
        .accept_array();
  }
};

struct WebApiState;
struct WebServerState;

RouteHandler get_skills;
InputRouteHandler<NoInput, 1> get_skills_by_skill_id;
InputRouteHandler<BodyOf<SkillEnabledPatch>, 1> patch_skills_by_skill_id;
RouteHandler post_skills_registry_refresh;
InputRouteHandler<QueryOf<WorkspaceSkillsQuery>, 0> get_skills_workspace;
RouteHandler post_skills_agent_global_open_directory;
RouteHandler get_skills_custom;
InputRouteHandler<BodyOf<CustomSkillInstallRequest>, 0> post_skills_custom;
InputRouteHandler<NoInput, 1> delete_skills_custom_by_skill_id;
InputRouteHandler<BodyOf<CustomSkillRenameRequest>, 1> patch_skills_custom_by_skill_id;
InputRouteHandler<NoInput, 1> get_skills_export;
InputRouteHandler<OptionalBodyOf<SkillExportRequest>, 1> post_skills_export;
InputRouteHandler<BodyOf<SkillExportFileRequest>, 1> post_skills_export_reveal;
RouteHandler get_skills_shares;
InputRouteHandler<NoInput, 1> post_skills_shares;
InputRouteHandler<NoInput, 1> delete_skills_shares_by_storage_id;
InputRouteHandler<BodyOf<SharedSkillInstallRequest>, 0> post_skills_shares_install;

// The marketplace (marketplace_routes.cpp), its inputs read in the order the routes keep.
struct MarketplaceSkillRequest {
  std::string plugin_id;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("MarketplaceSkillRequest", field("pluginId", &MarketplaceSkillRequest::plugin_id))
        .accept_array();
  }
};
// The page query: `page` and `size` u32 (defaults 1 and 30), `category` and `search` texts.
struct MarketplacePage {
  std::uint32_t page = 1;
  std::uint32_t size = 30;
  std::optional<std::string> category;
  std::optional<std::string> search;
};
tl::expected<MarketplacePage, Rejection> read_marketplace_page(const net::ServerRequest& request);
using MarketplacePageOf = ReadBy<&read_marketplace_page>;
// The {package_id} as an i64, then the required `pluginId` of the query.
struct MarketplacePreview {
  std::int64_t package_id = 0;
  std::string plugin_id;
};
tl::expected<MarketplacePreview, Rejection> read_marketplace_preview(const net::ServerRequest& request);
using MarketplacePreviewOf = ReadBy<&read_marketplace_preview>;
// The {package_id} as a u64, then the body.
struct MarketplaceInstall {
  std::uint64_t package_id = 0;
  MarketplaceSkillRequest body;
};
tl::expected<MarketplaceInstall, Rejection> read_marketplace_install(const net::ServerRequest& request);
using MarketplaceInstallOf = ReadBy<&read_marketplace_install>;

// GET /api/v1/skills/marketplace?page=&size=&category=&search=
InputRouteHandler<MarketplacePageOf, 0> get_skills_marketplace;
// GET /api/v1/skills/marketplace/{package_id}/preview?pluginId=
InputRouteHandler<MarketplacePreviewOf, 0> get_skills_marketplace_preview;
// POST /api/v1/skills/marketplace/{package_id}/install {"pluginId"}
InputRouteHandler<MarketplaceInstallOf, 0> post_skills_marketplace_install;

// POST /api/v1/skills/sync: the sync with the cloud, as a background job (skill_sync.cpp); the body is read
// only when the request has a content type.
struct SyncBuiltinSkillsRequest {
  std::optional<std::string> source;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SyncBuiltinSkillsRequest", field("source", &SyncBuiltinSkillsRequest::source))
        .accept_array();
  }
};
using SkillSyncInput = RouteInputs<OptionalBodyOf<SyncBuiltinSkillsRequest>, 0>;
async::Task<net::ServerResponse> post_skills_sync(std::shared_ptr<WebServerState> state,
                                                  net::ServerRequest request, SkillSyncInput in);

// Scans once more and tells the browsers "skill:registry-refreshed". Blocking.
ApiResult<nlohmann::json> announce_skill_registry_refresh(const WebServerState& state);

// Takes `skill_id` and `folder_name` out of the user's disabled skills. Blocking.
ApiResult<void> refresh_skill_enablement(const WebApiState& api, const std::string& skill_id,
                                         const std::string& folder_name);

}  // namespace tarvo::web_api
