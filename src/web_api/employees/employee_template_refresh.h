#pragma once
// The employee template cache filled from the operations service's public catalog: the catalog, one
// manifest per listed version, and a package download only for a latest version not yet cached with a
// matching digest; and the listing of the cache that GET /employee-templates answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/employee/template_store.h"

namespace tarvo::net {
class HttpClient;
}

namespace tarvo::web_api {

inline constexpr std::chrono::milliseconds kOpsRequestLimit{10000};

// One usable catalog element: an object carrying the strings "template_id" and "version".
struct EmployeeTemplateCatalogEntry {
  std::string template_id;
  std::string version;
};

// GET <ops>/api/public/employee-templates. Failures: "GET " + url, "catalog HTTP " + status + " from " +
// url, "decoding catalog envelope", "ops returned code=" + code + " message=" + message.
async::Task<Result<std::vector<EmployeeTemplateCatalogEntry>>> fetch_employee_template_catalog(
    net::HttpClient client, std::string ops_base);

// The version's snapshot from the cache, or downloaded when it is the manifest's latest and not cached
// with the manifest's digest; `downloaded` says which.
struct EnsuredTemplate {
  runtime::employee::TemplateSnapshot snapshot;
  bool downloaded = false;
};
async::Task<Result<EnsuredTemplate>> ensure_template_cached(net::HttpClient client, std::string ops_base,
                                                            std::filesystem::path cache,
                                                            std::string template_id, std::string version);

// The whole refresh: how many versions it downloaded and wrote. One entry's failure is a warning
// "[web-api] employee template refresh skipped <id>@<version>: <error>", never the refresh's.
async::Task<Result<std::uint64_t>> refresh_employee_templates(std::filesystem::path data_home,
                                                              bool beta_build);

// The cache's snapshots, one per templateId: the greatest version (by segments) of each folder, then of
// each templateId across folders; sorted by templateId. What cannot be read is passed over. Blocking.
std::vector<runtime::employee::TemplateSnapshot> list_employee_templates(const std::filesystem::path& cache);

}  // namespace tarvo::web_api
