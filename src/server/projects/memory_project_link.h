#pragma once
// Linking a memory project to a local folder: the parked memories of the project (.cloud-unlinked/<id>)
// merged into the folder's own memory store without overwriting an entry (a differing one becomes a
// conflict copy at a stable place), the compatibility mapping of the folder's key, and the removal of the
// parked folder once the binding is recorded.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::projects {

// Copies `source` to a temporary sibling of `target` and replaces `target` with it; parents are created.
Status replace_into_target_dir(const std::filesystem::path& source, const std::filesystem::path& target);

Status link_memory_project(const std::filesystem::path& user_root, std::string_view project_id,
                           const std::filesystem::path& local_folder);
// Both maps of the folder's key set to the project; a failure is a warning.
void persist_compat_memory_mapping(const std::filesystem::path& user_root,
                                   const std::filesystem::path& local_folder, std::string_view project_id);
// Removes the parked memory folder; a failure is a warning.
void cleanup_migrated_memory_dir(const std::filesystem::path& user_root, std::string_view project_id);
// Rebuilds MEMORY.md of `memory_dir` for `workspace`.
Status refresh_memory_index(const std::filesystem::path& memory_dir, const std::filesystem::path& workspace);

}  // namespace tarvo::server::projects
