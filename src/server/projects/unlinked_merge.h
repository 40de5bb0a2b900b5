#pragma once
// Merging a cloud project's unlinked workspace into the folder the user links it to: the whole tree is
// planned before anything is written, nothing in the destination is overwritten (identical files are
// skipped, clashing ones get a "（关联前保留）" name), and copies are exclusive, so a repeated run completes
// an interrupted one.
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "common/result.h"

namespace tarvo::server::projects {

enum class PathKind { File, Directory, Link, Missing, Other };

struct MigrationPlanEntry {
  std::filesystem::path source, target;
  bool copy = false;
  bool preserved = false;
};

struct UnlinkedMigrationPlan {
  std::vector<MigrationPlanEntry> entries;
  std::set<std::filesystem::path> directories;
  std::set<std::filesystem::path> reserved;

  std::uint64_t merged_files() const { return entries.size(); }
  std::uint64_t preserved_conflicts() const;
};

// Whether `path` is `root` or below it, component by component (both already canonical).
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// From the entry's own metadata, links not followed.
Result<PathKind> probe_path_kind(const std::filesystem::path& path);
// Sizes first, then SHA-256 of both.
Result<bool> same_file_content(const std::filesystem::path& a, const std::filesystem::path& b);
// "<stem>（关联前保留[ n]）.<ext>" for a file, the label after the whole name for a folder.
Result<std::filesystem::path> preserved_copy_path(const std::filesystem::path& path, unsigned attempt,
                                                  bool directory);

// `source` and `destination` canonical. Refuses a link anywhere in the source before anything is written.
Result<UnlinkedMigrationPlan> plan_unlinked_migration(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination);
Status execute_unlinked_migration(const UnlinkedMigrationPlan& plan);

}  // namespace tarvo::server::projects
