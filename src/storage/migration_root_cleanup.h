#pragma once
// Archiving the legacy single-user items of the data home once 24 hours have passed since an account
// claimed them, recorded in the migration state so it happens once.
#include <chrono>
#include <filesystem>
#include <functional>

#include "common/result.h"

namespace tarvo::storage {

// True when at least one item was moved; false when there was nothing to do (no claim, already
// archived, unparsable claim, within the grace period, or nothing present).
Result<bool> cleanup_legacy_root(const std::filesystem::path& data_home,
                                 const std::filesystem::path& state_file);
Result<bool> cleanup_legacy_root(const std::filesystem::path& data_home,
                                 const std::filesystem::path& state_file,
                                 std::chrono::system_clock::time_point now);

// Recursive copy replacing existing files; links are copied as files.
Status copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target);
// Recursive copy that keeps existing files and skips links: for migrations that must never overwrite.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

namespace testing {
// Replaces the rename used for moving items (to provoke a move across volumes); empty restores it.
using RenameFn = std::function<Status(const std::filesystem::path&, const std::filesystem::path&)>;
void set_root_cleanup_rename(RenameFn fn);
}  // namespace testing

}  // namespace tarvo::storage
