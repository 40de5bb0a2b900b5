#pragma once
// Deleting old version folders: the current version always stays, the names that sort last (by bytes, not
// as version numbers) stay up to the keep count, the current one counted; everything else under
// `versions` that is a real folder with a safe name goes. Blocking.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/manager.h"

namespace tarvo::runtime::managed_runtimes {

struct RuntimeCleanupResult {
  std::vector<std::string> kept_versions;     // ascending by bytes
  std::vector<std::string> removed_versions;  // ascending by bytes
};

// Records "runtime.cleanup.completed" either way; a failure is an Install error, and the walk stops at
// it (folders deleted before it stay deleted).
tl::expected<RuntimeCleanupResult, RuntimeManagerError> cleanup_runtime_versions(const ManagedRuntimeManager& manager,
                                                                                std::uint64_t keep_versions);

// Removes the "install.json.tmp" that an install cut short between writing its record and renaming it
// leaves in a version folder, when last written at least `min_age` before `now` (an install under way in
// another process is left alone). Links are never followed. Answers how many were removed.
std::size_t sweep_install_record_temporaries(const ManagedRuntimeLayout& layout,
                                             std::chrono::seconds min_age = std::chrono::minutes(1),
                                             std::filesystem::file_time_type now =
                                                 std::filesystem::file_time_type::clock::now());

}  // namespace tarvo::runtime::managed_runtimes
