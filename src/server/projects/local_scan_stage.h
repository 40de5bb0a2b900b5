#pragma once
// The blocking stage of every sync cycle that readies the local side for the merge: it confirms which
// cloud project each local memory folder belongs to (memory-projects.json), indexes the trusted legacy
// artifacts, runs the local items pass and the legacy memory migration, and holds back everything of a
// memory folder whose project is not settled.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/projects/legacy_memory_migration.h"
#include "server/projects/memory_projects.h"

namespace tarvo::server::projects {

struct LocalScanInput {
  ProjectRoots roots;
  RemoteInventory remote_items;
  std::unordered_map<std::string, cloud_sync::SyncedItem> synced_items;  // the sync state's `items`
  std::set<std::string> enabled_categories;
  std::set<std::string> busy_keys;  // handed on to the local items pass
  std::set<std::string> exclusions;
  std::optional<std::set<std::string>> selection;
  bool index_artifacts = false;  // only for a run without a selection
};

// The passes of the local side the stage runs; the cycle builds them over its services.
struct LocalScanPasses {
  std::function<Result<server::cloud_sync::LocalScan>(const LocalScanInput&)> local_items;
  // The number of trusted legacy message artifacts indexed for upload; none: nothing to index.
  std::function<Result<std::size_t>(const LocalScanInput&)> conversation_artifacts;
};

// The remote project mapping alone: the memory keys whose local content contradicted (or could not
// confirm) the one cloud project the cloud names for them. Writes memory-projects.json only on a change.
Result<std::set<std::string>> map_remote_memory_projects(const LocalScanInput& input);

// Blocking; run it on a blocking worker.
Result<server::cloud_sync::LocalScan> prepare_local_scan(const LocalScanInput& input,
                                                         const LocalScanPasses& passes);

}  // namespace tarvo::server::projects
