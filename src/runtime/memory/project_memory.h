#pragma once
// Per-workspace project memories: one Markdown file with a small front matter per memory under the user's
// "project_memories/<key>/entries", a generated MEMORY.md index, the lazy migration of the legacy single
// memory file, and the substring search that picks the relevant entries for a query.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::runtime::memory {

// Held by every reader and writer of one entry file (the memory tools and cloud sync) while it reads, checks
// and rewrites that file; never while hashing or listing. A std::mutex cannot be poisoned: a holder that
// fails unwinds and releases it, so the next holder simply goes on.
std::mutex& project_memory_lock();

enum class MemoryType { UserPreference, ProjectConstraint, ReferenceInfo, Feedback };
std::string_view memory_type_word(MemoryType type);
std::optional<MemoryType> parse_memory_type(std::string_view word);

std::uint64_t fnv1a64(std::string_view bytes);
std::string memory_slug(std::string_view text);
std::string project_memory_key(const std::filesystem::path& workspace);
std::string derived_memory_id(const std::filesystem::path& file);
bool is_valid_memory_id(std::string_view id);
std::string memory_entry_stem(std::string_view name, std::string_view description);

struct MemoryRecord {
  std::string name, description, content;
  std::optional<std::string> source;
  MemoryType type = MemoryType::ProjectConstraint;
};

struct MemoryEntry {
  std::string id, name, description, content;
  std::filesystem::path path, relative_path;
  MemoryType type = MemoryType::ProjectConstraint;
};

struct ProjectMemoryStore {
  ProjectMemoryStore(std::filesystem::path user_root, std::filesystem::path workspace);
  std::filesystem::path root, workspace, dir;
  std::string workspace_text;  // canonical, or as passed in
};

struct WrittenMemory {
  std::string id;
  std::filesystem::path path, relative_path;
};

struct ProjectMemoryLoad {
  std::string index_text;
  std::vector<MemoryEntry> entries;
};

Status ensure_memory_dirs(const ProjectMemoryStore& store);
Result<std::vector<MemoryEntry>> list_memory_entries(const std::filesystem::path& dir);
std::string render_memory_entry(const MemoryRecord& record, std::string_view id);
Result<WrittenMemory> write_memory_entry(const ProjectMemoryStore& store, const MemoryRecord& record);
Status rebuild_memory_index(const ProjectMemoryStore& store);
Status migrate_legacy_core_memory(const ProjectMemoryStore& store);
Result<ProjectMemoryLoad> load_memory_entries(const ProjectMemoryStore& store, std::string_view query);

}  // namespace tarvo::runtime::memory
