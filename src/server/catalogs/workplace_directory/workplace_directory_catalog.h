#pragma once
// The workplace directory catalog of one language: fetched from the tenant service, kept per language in
// the data home's directory cache (replaced whole after each good load, its modification time the age the
// route judges), every listed template's snapshot stored in the two template caches so that picking one
// needs no download, and the cached catalog answered when the cloud cannot be reached. Also the background
// refresh the route starts for a stale cache, at most one per language.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "server/catalogs/workplace_directory/workplace_directory_records.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::llm {
class SessionKeySource;
}

namespace tarvo::server::catalogs::workplace_directory {

inline constexpr std::chrono::milliseconds kWorkplaceDirectoryRequestLimit{15000};
inline constexpr std::chrono::milliseconds kDirectorySnapshotLimit{20000};
// A cache this old or older is stale.
inline constexpr std::chrono::seconds kDirectoryCacheFreshFor{1800};

// ZUVON_TENANT_BASE_URL when set (also empty; a value that is not UTF-8 counts as unset).
std::optional<std::string> tenant_base_from_environment();

// What one load works with.
struct WorkplaceDirectorySource {
  std::filesystem::path data_home;
  std::shared_ptr<auth::AuthManager> auth;  // none: "未登录"
  // The keys of the account the load was asked for (none: the login held now): a refresh that runs on
  // after the answer goes under them, or not at all once that account has signed out.
  std::shared_ptr<llm::SessionKeySource> keys;
  bool beta_build = false;                  // whether the development override of the cloud URLs applies
  // The tenant base override as this process sees it; a test hands in its own instead of changing the
  // environment while threads run.
  std::function<std::optional<std::string>()> tenant_base_override = tenant_base_from_environment;
  std::chrono::milliseconds request_limit = kWorkplaceDirectoryRequestLimit;
  std::chrono::milliseconds snapshot_limit = kDirectorySnapshotLimit;
};

// The load's outcome: the catalog, or the text of its outermost error.
using DirectoryLoad = tl::expected<WorkplaceDirectoryResponse, std::string>;

// The override when set, else the resolved tenant URL; every trailing "/" removed.
std::string workplace_directory_base_url(const WorkplaceDirectorySource& source);
// base + "/v1/workplace-directory?types=employee_template,expert_team_template&lang=" + pct(lang).
std::string workplace_directory_request_url(std::string_view base, std::string_view lang);

// <data home>/workplace-directory-cache.
std::filesystem::path workplace_directory_cache_dir(const std::filesystem::path& data_home);
// <cache dir>/<pct(lang)>.json.
std::filesystem::path workplace_directory_cache_file(const std::filesystem::path& cache_dir,
                                                     std::string_view lang);
// The language's cached catalog; nothing when the file is missing, unreadable or does not decode.
// Never fails, logs nothing. Blocking.
std::optional<WorkplaceDirectoryResponse> read_cached_workplace_directory(const std::filesystem::path& cache_dir,
                                                                          std::string_view lang);
// The cache file's modification time; nothing when its metadata cannot be read. Blocking.
std::optional<std::chrono::system_clock::time_point> directory_cache_modified(const std::filesystem::path& file);
// Fresh: modified no later than `now` and less than 30 minutes before it.
bool is_directory_cache_fresh(std::chrono::system_clock::time_point modified,
                              std::chrono::system_clock::time_point now);

// One load: session key, GET with a bearer key and 15 s in all, decode, cache write, snapshot prefetch.
// On a cloud failure, with `use_cache_on_failure`, the cached catalog of any age (no prefetch).
async::Task<DirectoryLoad> load_workplace_directory_catalog(WorkplaceDirectorySource source, std::string lang,
                                                            bool use_cache_on_failure);
// The cached catalog after a failed load (with a warning), else the error text. Blocking.
DirectoryLoad fall_back_to_cached_directory(const std::filesystem::path& cache_dir, const std::string& lang,
                                            const std::string& error);

// The languages whose background refresh is running; process-wide, its lock held for one insert or
// remove.
class RefreshingDirectoryLanguages {
 public:
  // True when the language was not in the set.
  bool insert(const std::string& lang);
  void remove(const std::string& lang);
  bool contains(const std::string& lang) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> languages_;
};
RefreshingDirectoryLanguages& refreshing_directory_languages();

// The detached refresh: a load with the cache as fallback, a failure logged, the language then removed
// from the in-flight set whatever happened.
async::Task<void> refresh_workplace_directory_task(WorkplaceDirectorySource source, std::string lang);

}  // namespace tarvo::server::catalogs::workplace_directory
