#pragma once
// What the directory route answers for one language: a fresh cache as it is, a stale cache at once while
// one background refresh per language fetches a new catalog, otherwise a load (forced: without the cache
// as fallback). The clock is handed in, so the freshness rule can be tried at its edges.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "server/catalogs/workplace_directory/workplace_directory_catalog.h"

namespace tarvo::server::catalogs::workplace_directory {

using DirectoryClock = std::function<std::chrono::system_clock::time_point()>;

// The `lang` value without surrounding white space; "zh-CN" when absent or blank.
std::string workplace_directory_language(const std::optional<std::string>& lang);

async::Task<DirectoryLoad> answer_workplace_directory(WorkplaceDirectorySource source, std::string lang,
                                                      bool force_refresh, DirectoryClock now);

}  // namespace tarvo::server::catalogs::workplace_directory
