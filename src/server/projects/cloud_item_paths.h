#pragma once
// From a cloud item to the local file it is applied to: the item id form, conflict and restore copies (with
// the two legacy key forms), the safe join that keeps every target inside its root, the local path of memory
// items and project memory entries, and the changed-hunk routine of the line merge. Nothing here writes.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "server/cloud_sync/remote_item.h"
#include "server/projects/memory_projects.h"

namespace tarvo::server::projects {

// "csitem_" followed by 24 of [A-Za-z0-9_-].
bool is_cloud_item_id(std::string_view text);
// A key of one path segment: for a skill, the archive of its whole folder.
bool is_top_level_item(const server::cloud_sync::RemoteItem& item);
// "conflict", "restore" or none, from a synced entry's key prefix (its kind's copy folders).
std::optional<std::string> infer_copy_kind_from_key(std::string_view category, std::string_view key);
// The key a memory item is placed under locally (legacy marker copies moved into their copy folder); the
// memory kind's own, given only its items.
std::string copy_target_for_kind(const server::cloud_sync::RemoteItem& item);
Result<std::string> skill_copy_relative_path(const server::cloud_sync::RemoteItem& item);

struct ProjectMemoryCopyKey {
  std::string_view folder, id, rest;
};
std::optional<ProjectMemoryCopyKey> split_project_memory_copy_key(std::string_view key);

struct MemoryItemPath {
  std::filesystem::path base;
  std::string relative;
};
Result<MemoryItemPath> project_memory_entry_path(const ProjectRoots& context, std::string_view key);
Result<MemoryItemPath> cloud_memory_item_path(const ProjectRoots& context, std::string_view key);
std::filesystem::path shared_cognitive_dir(const std::filesystem::path& user_root);

// `relative` under `root`, refusing empty, absolute or non-plain components and any symbolic link on the way.
Result<std::filesystem::path> safe_join_cloud_path(const std::filesystem::path& root,
                                                   std::string_view relative);
// The local file an item is applied to, by its kind (a category without files fails).
Result<std::filesystem::path> file_item_target(const ProjectRoots& context,
                                               const server::cloud_sync::RemoteItem& item);
// The file targets of the kinds with files: the downloads folder; a nested skill file or a skill copy (a
// whole skill is a package, not a file); a memory file in its memory folder.
Result<std::filesystem::path> artifact_file_target(const ProjectRoots& context,
                                                   const server::cloud_sync::RemoteItem& item);
Result<std::filesystem::path> skill_file_target(const ProjectRoots& context,
                                                const server::cloud_sync::RemoteItem& item);
Result<std::filesystem::path> memory_file_target(const ProjectRoots& context,
                                                 const server::cloud_sync::RemoteItem& item);
// Keys of skill copies whose target cannot be computed, each logged as a warning.
std::set<std::string> collect_malformed_skill_copy_keys(
    const ProjectRoots& context, const std::map<std::string, server::cloud_sync::RemoteItem>& items);

struct LineHunk {
  std::size_t prefix = 0;
  std::size_t base_end = 0;
  std::vector<std::string> replacement;
};
LineHunk changed_line_hunk(const std::vector<std::string>& base, const std::vector<std::string>& other);

}  // namespace tarvo::server::projects
