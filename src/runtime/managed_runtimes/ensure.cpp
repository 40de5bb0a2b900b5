/*
 * Answers a request for a usable runtime bundle either from disk or by installing from the
 * manifest. A probe asks the resolver first and then reads the current pointer again; a miss at
 * either step leads to the same install path that a forced reinstall takes directly. Both entry
 * points record the request before doing any work, and the probe reports its outcome as
 * diagnostics with the elapsed time.
 */
#include "runtime/managed_runtimes/ensure.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/resolver.h"

namespace tarvo::runtime::managed_runtimes {

namespace {

constexpr const char* kTarget = "app_lib::runtime::dependencies::manager";

// Measured on the steady clock, so a change of the wall clock does not distort durationMs.
std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Without a manifest source it fails before install_from_manifest is called, so a missing setting
// surfaces as ManifestNotConfigured and not as a download error.
tl::expected<RuntimeInstallOutcome, RuntimeManagerError> install(const ManagedRuntimeManager& manager,
                                                                const RuntimeDownloadOptions& options) {
  if (!manager.manifest_config()) return tl::unexpected(RuntimeManagerError::manifest_not_configured());
  return install_from_manifest(manager, true, options);
}

}  // namespace

void record_runtime_operation_requested(const ManagedRuntimeManager& manager, const std::string& action,
                                        const std::string& trigger) {
  record_runtime_diagnostic(manager, "runtime.operation.requested", RuntimeEventLevel::info, true,
                            nlohmann::json{{"action", action}, {"trigger", trigger}});
}

tl::expected<RuntimeInstallOutcome, RuntimeManagerError> ensure_runtime_bundle(const ManagedRuntimeManager& manager,
                                                                              const RuntimeDownloadOptions& options) {
  record_runtime_operation_requested(manager, "ensure", "runtime_api_ensure");
  const auto start = std::chrono::steady_clock::now();
  record_runtime_diagnostic(manager, "runtime.cache_probe.started", RuntimeEventLevel::info, true,
                            nlohmann::json{{"phase", "cache_probe"}});
  auto resolved = resolve_managed_runtime_install(manager.bundle_dir());
  // Whatever the resolver objects to counts as a miss, not as a failure of the request: the reason
  // goes to the log and the diagnostics, and the install below replaces the tree.
  if (!resolved) {
    const std::string reason = resolved.error().message();
    TLOG_INFO(kTarget, "[runtime] cache probe miss reason={}", reason);
    record_runtime_diagnostic(manager, "runtime.cache_probe.completed", RuntimeEventLevel::warn, false,
                              nlohmann::json{{"outcome", "miss"}, {"reason", reason}, {"durationMs", millis_since(start)}});
    return install(manager, options);
  }
  // The resolver is more lenient than the pointer reader: what it accepted is read again by the rule
  // every writer follows, and only that decides a hit.
  auto current = read_runtime_current_pointer(manager.layout());
  // A pointer that exists but cannot be read, or is not UTF-8, ends the request here; an absent or
  // malformed one comes back as an empty optional and leads to an install.
  if (!current) return tl::unexpected(current.error());
  if (!*current) return install(manager, options);
  auto folder = runtime_version_field(manager.layout(), **current);
  // The pointer parser lets through names that the segment check refuses: "versions/a:b" parses to
  // "a:b", which fails here because of the colon.
  if (!folder)
    return tl::unexpected(RuntimeManagerError(RuntimeDependencyError{
        RuntimeDependencyError::Kind::ResolverUnavailable, {}, folder.error().message()}));
  TLOG_INFO(kTarget, "[runtime] cache probe ok version={} path={}", **current, folder->string());
  record_runtime_diagnostic(
      manager, "runtime.cache_probe.completed", RuntimeEventLevel::info, true,
      nlohmann::json{{"outcome", "hit"}, {"bundleVersion", **current}, {"durationMs", millis_since(start)}});
  return RuntimeInstallOutcome{**current, *folder, true};
}

// Skips the probe, so even a complete current install goes through the manifest again.
tl::expected<RuntimeInstallOutcome, RuntimeManagerError> reinstall_managed_runtime(
    const ManagedRuntimeManager& manager, const RuntimeDownloadOptions& options) {
  record_runtime_operation_requested(manager, "reinstall", "runtime_api_reinstall");
  return install(manager, options);
}

}  // namespace tarvo::runtime::managed_runtimes
