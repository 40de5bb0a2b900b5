/*
 * Binds each skill URL and method to its handler, together with the guards and the input type the
 * handler expects. The guards matter to the handlers: some use state->api without testing it and
 * rely on kNeedsState, while others test it themselves and are registered without it. Changing a
 * guard here therefore means checking the handler's work too.
 */
#include "web_api/skills/skill_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/skills/skill_routes.h"

namespace tarvo::web_api {

void register_skill_routes(V1Router& table) {
  // list_installed dereferences the API state at once, hence kNeedsState.
  table.path("/skills", {api_with(kNeedsState, "GET", "get_skills", get_skills)});
  table.path("/skills/agent-global/open-directory", {api("POST", "post_skills_agent_global_open_directory",
                                                         post_skills_agent_global_open_directory)});
  // No kNeedsState on these two: their work starts with skill_user_paths, which answers a missing
  // state as not signed in. The install body carries a source path, hence kTakesPaths.
  table.path("/skills/custom", {api("GET", "get_skills_custom", get_skills_custom),
                                api_with<BodyOf<CustomSkillInstallRequest>>(
                                    kTakesPaths, "POST", "post_skills_custom", post_skills_custom)});
  // The trailing "skill_id" repeats the placeholder in the path; its value reaches the handler as
  // in.params[0].
  table.path(
      "/skills/custom/{skill_id}",
      {api<BodyOf<CustomSkillRenameRequest>>("PATCH", "patch_skills_custom_by_skill_id",
                                             patch_skills_custom_by_skill_id, "skill_id"),
       api("DELETE", "delete_skills_custom_by_skill_id", delete_skills_custom_by_skill_id, "skill_id")});
  table.path("/skills/marketplace", {api_with<MarketplacePageOf>(kNeedsState, "GET", "get_skills_marketplace",
                                                                 get_skills_marketplace)});
  table.path("/skills/marketplace/{package_id}/install",
             {api_with<MarketplaceInstallOf>(kNeedsSignIn, "POST", "post_skills_marketplace_install",
                                             post_skills_marketplace_install)});
  table.path("/skills/marketplace/{package_id}/preview",
             {api_with<MarketplacePreviewOf>(kNeedsState, "GET", "get_skills_marketplace_preview",
                                             get_skills_marketplace_preview)});
  table.path("/skills/registry/refresh",
             {api("POST", "post_skills_registry_refresh", post_skills_registry_refresh)});
  table.path("/skills/shares", {api("GET", "get_skills_shares", get_skills_shares)});
  table.path("/skills/shares/install",
             {api<BodyOf<SharedSkillInstallRequest>>("POST", "post_skills_shares_install",
                                                     post_skills_shares_install)});
  table.path("/skills/shares/{storage_id}", {api("DELETE", "delete_skills_shares_by_storage_id",
                                                 delete_skills_shares_by_storage_id, "storage_id")});
  table.path("/skills/sync", {api_with<OptionalBodyOf<SyncBuiltinSkillsRequest>>(
                                 kNeedsState, "POST", "post_skills_sync", post_skills_sync)});
  // The query may name a workspace folder, so the path guard is combined with kNeedsState.
  table.path("/skills/workspace",
             {api_with<QueryOf<WorkspaceSkillsQuery>>(taking_paths(kNeedsState), "GET",
                                                      "get_skills_workspace", get_skills_workspace)});
  // This pattern also fits fixed paths such as /skills/custom, so those depend on the router
  // preferring the literal route.
  table.path("/skills/{skill_id}",
             {api_with(kNeedsState, "GET", "get_skills_by_skill_id", get_skills_by_skill_id, "skill_id"),
              api_with<BodyOf<SkillEnabledPatch>>(kNeedsState, "PATCH", "patch_skills_by_skill_id",
                                                  patch_skills_by_skill_id, "skill_id")});
  // GET sends the zip itself and tests the state in its own work; POST writes the zip to a folder
  // and answers with its name, location and size. The POST body is optional, and without one no
  // destination is passed on.
  table.path("/skills/{skill_id}/export",
             {api("GET", "get_skills_export", get_skills_export, "skill_id"),
              api_with<OptionalBodyOf<SkillExportRequest>>(
                  taking_paths(kNeedsState), "POST", "post_skills_export", post_skills_export, "skill_id")});
  table.path("/skills/{skill_id}/export/reveal",
             {api_with<BodyOf<SkillExportFileRequest>>(taking_paths(kNeedsState), "POST",
                                                       "post_skills_export_reveal", post_skills_export_reveal,
                                                       "skill_id")});
  table.path("/skills/{skill_id}/shares",
             {api("POST", "post_skills_shares", post_skills_shares, "skill_id")});
}

}  // namespace tarvo::web_api
