#pragma once
// The two operations that change the managed-runtime tree on request: ensure (reuse the current install
// when it is complete, else install from the manifest) and reinstall (always install). Blocking: the web
// API runs them on the blocking pool under its one-operation-at-a-time rule; neither takes a lock itself.
#include <string>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/downloader.h"
#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/manager.h"

namespace tarvo::runtime::managed_runtimes {

// Records "runtime.operation.requested" {action, trigger}.
void record_runtime_operation_requested(const ManagedRuntimeManager& manager, const std::string& action,
                                        const std::string& trigger);

tl::expected<RuntimeInstallOutcome, RuntimeManagerError> ensure_runtime_bundle(const ManagedRuntimeManager& manager,
                                                                              const RuntimeDownloadOptions& options);
tl::expected<RuntimeInstallOutcome, RuntimeManagerError> reinstall_managed_runtime(
    const ManagedRuntimeManager& manager, const RuntimeDownloadOptions& options);

}  // namespace tarvo::runtime::managed_runtimes
