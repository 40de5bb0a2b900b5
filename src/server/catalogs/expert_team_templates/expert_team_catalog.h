#pragma once
// The expert team template cache in the data home (expert-team-templates-cache/<team>/<version>.json under
// Windows-safe names), shared by every account on the machine: the sync that fills it from the tenant
// service's listing, downloading only what is missing or no longer matches its digest, and the listing the
// catalog route answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "server/catalogs/expert_team_templates/expert_team_template.h"

namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::server::catalogs::expert_team_templates {

// <data home>/expert-team-templates-cache.
std::filesystem::path expert_team_templates_cache_dir(const std::filesystem::path& data_home);
// <cache root>/<safe resourceId>/<safe version>.json.
std::filesystem::path expert_team_template_cache_path(const std::filesystem::path& cache_root,
                                                      std::string_view resource_id, std::string_view version);
// A downloaded manifest against its listed digest (none listed: any body), compared without regard to case;
// "sha256 mismatch for <url>: expected <digest>, got <actual>" when they differ.
Status check_manifest_digest(std::string_view body, const std::string& manifest_url,
                             const std::string& manifest_sha256);
// Writes `bytes` to the target's name + ".tmp" ("<version>.json.tmp"), then renames it onto the target.
// Creates no folder. Blocking.
Status write_expert_team_template_file(const std::filesystem::path& target, std::string_view bytes);

// Every snapshot in the cache, sorted by teamId, then version, byte by byte (stable). Only real folders are
// read (no links), only files ending ".json"; a file that cannot be read or parsed is skipped with a
// warning. A missing cache is an empty list. Blocking.
std::vector<ExpertTeamTemplateSnapshot> list_expert_team_templates(const std::filesystem::path& cache_root);

struct ExpertTeamSyncOptions {
  std::shared_ptr<auth::AuthManager> auth;  // the signed-in account's session; none: "未登录"
  std::filesystem::path data_home;
  bool beta_build = false;  // the development environment override applies in beta builds only
  std::chrono::milliseconds listing_limit{15000};
  std::chrono::milliseconds download_limit{20000};
};

// One sync of the cache from the cloud's listing: how many snapshots it wrote, or the failure that ended it
// ("Network error: ...", "API error (401 Unauthorized): <body>", "error decoding response body", or the
// session key's message). A failing item is logged and skipped.
async::Task<Result<std::uint32_t>> refresh_expert_team_templates(ExpertTeamSyncOptions options);

}  // namespace tarvo::server::catalogs::expert_team_templates
