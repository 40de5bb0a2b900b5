#pragma once
// The managed-runtime manager: the folder tree, the manifest configuration and the install pipeline
// (digest check, extraction into staging, install record, payload check, smoke test, swap, pointer).
// It holds no mutable state; one operation at a time is the caller's rule.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "common/program_version.h"
#include "runtime/managed_runtimes/downloader.h"
#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/layout.h"

namespace tarvo::runtime::managed_runtimes {

struct RuntimeManifestSource {
  enum class Kind { File, Url };
  Kind kind;
  std::string value;  // the path or the URL
};

struct RuntimeManifestConfig {
  std::string runtime_name = "primary";
  RuntimeManifestSource source;
  RuntimePlatform platform = host_runtime_platform();
};

inline constexpr std::string_view kDefaultRuntimeManifestPath = "/zuvon/runtimes/runtime-manifest.json";
// VOSTRAND_RUNTIME_MANIFEST_URL trimmed, else the default on the deployment's content host
// (TARVO_RUNTIME_CDN_BASE_URL, else the built-in host).
RuntimeManifestConfig runtime_manifest_config_from_env();
// The same for given values of the two variables (none: unset or not UTF-8).
RuntimeManifestConfig runtime_manifest_config_from(const std::optional<std::string>& manifest_url,
                                                   const std::optional<std::string>& cdn_base_url);

struct RuntimeInstallOutcome {
  std::string bundle_version;
  std::filesystem::path install_dir;
  bool reused = false;
};

enum class RuntimeEventLevel { info, warn, error };

class ManagedRuntimeManager {
 public:
  // The bundle version is the one the routes report; the program's own unless a caller says otherwise.
  ManagedRuntimeManager(ManagedRuntimeLayout layout, std::optional<RuntimeManifestConfig> config,
                        std::string bundle_version = std::string(kProgramVersion))
      : layout_(std::move(layout)), config_(std::move(config)), bundle_version_(std::move(bundle_version)) {}
  const ManagedRuntimeLayout& layout() const { return layout_; }
  const std::string& bundle_version() const { return bundle_version_; }
  // Each "--version" probe of the status route.
  std::chrono::milliseconds health_check_timeout() const { return std::chrono::seconds(5); }
  std::filesystem::path bundle_dir() const { return layout_.bundle_dir(); }
  const std::optional<RuntimeManifestConfig>& manifest_config() const { return config_; }

 private:
  ManagedRuntimeLayout layout_;
  std::optional<RuntimeManifestConfig> config_;
  std::string bundle_version_;
};

// Appends to logs/metrics.jsonl of the registered data home (nothing without one) and logs the event.
void record_runtime_diagnostic(const ManagedRuntimeManager& manager, const std::string& event, RuntimeEventLevel level,
                               bool ok, nlohmann::json payload, const std::optional<std::string>& error = {});

tl::expected<RuntimeInstallOutcome, RuntimeManagerError> install_managed_runtime(const ManagedRuntimeManager& manager,
                                                                                const FetchedRuntimeArtifact& artifact,
                                                                                bool force);
tl::expected<void, RuntimeInstallError> smoke_test_runtime_install(RuntimePlatform platform,
                                                                  const std::filesystem::path& version_dir);
// Fetches the manifest and the archive, records the fetch events, then installs. Blocking.
tl::expected<RuntimeInstallOutcome, RuntimeManagerError> install_from_manifest(const ManagedRuntimeManager& manager,
                                                                              bool force,
                                                                              const RuntimeDownloadOptions& options);

}  // namespace tarvo::runtime::managed_runtimes
