#pragma once
// Where a cloud project's memories lie on this device: the memory-project mappings file
// (cloud-storage/memory-projects.json), the lookups between project memory keys and cloud project ids, and
// the resolution of a project id to its memory folder and workspace. The key and id derivations themselves
// are the memory store's (runtime/memory/project_memory.h).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/projects/project_bindings.h"

namespace tarvo::server::projects {

struct CloudMemoryProjectMappings {
  std::map<std::string, std::string> buckets;            // memory key -> cloud project id
  std::map<std::string, std::string> verified_mappings;  // confirmed assignments
};

struct ProjectRoots {
  std::filesystem::path home_root;  // holds defaultFolder
  std::filesystem::path user_root;  // holds project_memories and cloud-storage
};

struct ProjectMemoryLocation {
  std::filesystem::path memory_dir;
  std::filesystem::path workspace_dir;
};

std::filesystem::path memory_project_mappings_path(const std::filesystem::path& user_root);
// A missing file is two empty maps; anything unreadable or malformed fails with
// "读取本机记忆项目映射失败: " + path, the cause attached.
Result<CloudMemoryProjectMappings> read_memory_project_mappings(const std::filesystem::path& user_root);
Status write_memory_project_mappings(const std::filesystem::path& user_root,
                                     const CloudMemoryProjectMappings& mappings);

// The valid project bound to a folder whose memory key is `key`: smallest linkedAt, then smaller id.
std::optional<std::string> bound_project_for_memory_key(const CloudProjectBindings& bindings,
                                                        std::string_view key);
// The smallest bucket key of `project_id` that no bound folder claims and whose memory folder exists.
std::optional<std::string> memory_bucket_for_project(const ProjectRoots& roots,
                                                     const CloudProjectBindings& bindings,
                                                     const CloudMemoryProjectMappings& mappings,
                                                     std::string_view project_id);
// "default", the bound folder, a bucket, else the parked folder under .cloud-unlinked. Writes nothing.
Result<ProjectMemoryLocation> resolve_project_memory_location(const ProjectRoots& roots,
                                                              std::string_view project_id);

// The workspace path a MEMORY.md names in its "<!-- workspace: ... -->" line, if any.
std::optional<std::string> workspace_from_memory_index(std::string_view index_text);

}  // namespace tarvo::server::projects
