#pragma once
// Deleting old version folders: the current version always stays, the names that sort last (by bytes, not
// as version numbers) stay up to the keep count, the current one counted; everything else under
// `versions` that is a real folder with a safe name goes. Blocking.
#include <cstdint>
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

}  // namespace tarvo::runtime::managed_runtimes
