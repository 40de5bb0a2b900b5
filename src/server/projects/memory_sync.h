#pragma once
// One project memory folder as cloud sync items: every entry gets a stable memory id (a missing or broken
// id line is written back, an id two files share is repaired in the later one), the items are keyed
// "project-v2/<project>/<id>.md", and the folder's conflict and restore copies follow.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/local_scan.h"
#include "server/projects/memory_projects.h"

namespace tarvo::server::projects {

using ItemSelection = std::optional<std::set<std::string>>;  // item keys; none: everything

// Appends the items of `memory_dir` (its `entries`, `.cloud-conflicts` and `.cloud-restored`). `memory_key`
// is the folder's project memory key (or the older bucket of an unlinked project): with it, each entry
// item carries it as legacy bucket together with the hash that ignores the id line. Per-entry problems are
// logged and skipped; listing and hashing errors end the call (items appended so far stay).
Status sync_project_memories(const std::filesystem::path& memory_dir, std::string_view project_id,
                             const std::optional<std::string>& memory_key,
                             std::vector<server::cloud_sync::LocalSyncItem>& items,
                             const ItemSelection& selection);

// The older memory bucket of an unlinked cloud project's parked memory folder, or none.
std::optional<std::string> unlinked_memory_bucket(const ProjectRoots& roots,
                                                  const CloudProjectBindings& bindings,
                                                  const CloudMemoryProjectMappings& mappings,
                                                  std::string_view project_id);

// "mem_" + the first 16 hex digits of SHA-256(project \0 file name \0 n).
std::string repaired_memory_id(std::string_view project_id, std::string_view file_name, std::uint64_t n);

}  // namespace tarvo::server::projects
