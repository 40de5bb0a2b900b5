#include "web_api/skills/skill_route_table.h"

#include "web_api/server/v1_router.h"
#include "web_api/skills/skill_routes.h"

namespace tarvo::web_api {

void register_skill_routes(V1Router& table) {
  table.path("/skills", {bound("GET", "get_skills", get_skills)});
  table.path("/skills/agent-global/open-directory", {bound("POST", "post_skills_agent_global_open_directory",
                                                           post_skills_agent_global_open_directory)});
  table.path("/skills/custom", {bound("GET", "get_skills_custom", get_skills_custom),
                                bound("POST", "post_skills_custom", post_skills_custom)});
  table.path("/skills/custom/{skill_id}",
             {bound("PATCH", "patch_skills_custom_by_skill_id", patch_skills_custom_by_skill_id),
              bound("DELETE", "delete_skills_custom_by_skill_id", delete_skills_custom_by_skill_id)});
  table.path("/skills/marketplace", {bound("GET", "get_skills_marketplace", get_skills_marketplace)});
  table.path("/skills/marketplace/{package_id}/install",
             {bound("POST", "post_skills_marketplace_install", post_skills_marketplace_install)});
  table.path("/skills/marketplace/{package_id}/preview",
             {bound("GET", "get_skills_marketplace_preview", get_skills_marketplace_preview)});
  table.path("/skills/registry/refresh",
             {bound("POST", "post_skills_registry_refresh", post_skills_registry_refresh)});
  table.path("/skills/shares", {bound("GET", "get_skills_shares", get_skills_shares)});
  table.path("/skills/shares/install",
             {bound("POST", "post_skills_shares_install", post_skills_shares_install)});
  table.path("/skills/shares/{storage_id}",
             {bound("DELETE", "delete_skills_shares_by_storage_id", delete_skills_shares_by_storage_id)});
  table.path("/skills/sync", {bound("POST", "post_skills_sync", post_skills_sync)});
  table.path("/skills/workspace", {bound("GET", "get_skills_workspace", get_skills_workspace)});
  table.path("/skills/{skill_id}", {bound("GET", "get_skills_by_skill_id", get_skills_by_skill_id),
                                    bound("PATCH", "patch_skills_by_skill_id", patch_skills_by_skill_id)});
  table.path("/skills/{skill_id}/export", {bound("GET", "get_skills_export", get_skills_export),
                                           bound("POST", "post_skills_export", post_skills_export)});
  table.path("/skills/{skill_id}/export/reveal",
             {bound("POST", "post_skills_export_reveal", post_skills_export_reveal)});
  table.path("/skills/{skill_id}/shares", {bound("POST", "post_skills_shares", post_skills_shares)});
}

}  // namespace tarvo::web_api
