#pragma once
// Memory items the cloud still keeps under the legacy key "project/<memory key>/<rest>": each one is
// replaced by current-form items ("project-v2/<project>/<file>") that already stand for its memory key in
// the cloud, or else by what the local memory folder holds; a key that two cloud projects claim is held
// back whole.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/remote_item.h"
#include "server/projects/memory_projects.h"

namespace tarvo::server::projects {

// The remote inventory in its order: item key, item.
using RemoteInventory = std::vector<std::pair<std::string, cloud_sync::RemoteItem>>;

struct ProjectMemoryItemKey {
  std::string project_id;
  std::string file_name;
};

// `originalLogicalKey` when present, else `logicalKey`.
const std::string& effective_logical_key(const cloud_sync::RemoteItem& item);
// "project-v2/<id>/<file>" with a valid id and a plain, non-empty file name; the category plays no part.
std::optional<ProjectMemoryItemKey> parse_project_memory_item_key(const cloud_sync::RemoteItem& item);
// K of a memory item keyed "project/K/...", K neither empty nor beginning with ".".
std::optional<std::string> legacy_project_memory_key(const cloud_sync::RemoteItem& item);
// The memory keys a current-form item names: its legacyMemoryBuckets, then parentLogicalKey under the
// parent category "legacy-memory-project".
std::vector<std::string> named_memory_keys(const cloud_sync::RemoteItem& item);
// A non-conflicted memory item that is no copy and parses as "project-v2/...".
bool is_current_memory_item(const cloud_sync::RemoteItem& item);

struct MemoryReplacement {
  std::string item_key;
  ProjectMemoryItemKey key;
  const cloud_sync::RemoteItem* item = nullptr;
};
std::vector<MemoryReplacement> remote_replacements_for_legacy_key(const RemoteInventory& remote,
                                                                  std::string_view memory_key);

struct LegacyMigrationResult {
  std::map<std::string, server::cloud_sync::LegacyMemoryMigration> decisions;  // legacy item key -> decision
  std::set<std::string> ambiguous_keys;
};
// Reads the bindings, the mappings and the local memory folders; writes nothing. Blocking.
Result<LegacyMigrationResult> migrate_legacy_memories(const ProjectRoots& roots,
                                                      const RemoteInventory& remote);

}  // namespace tarvo::server::projects
