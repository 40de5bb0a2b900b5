#pragma once
// The runtime manifest: one bundle version and, per runtime name, one archive per platform. Reading is
// strict (a record key given twice fails), while a runtime or platform key given twice keeps the later entry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"

namespace tarvo::runtime::managed_runtimes {

enum class RuntimePlatform { DarwinArm64 = 0, DarwinX64 = 1, WindowsX64 = 2, LinuxX64 = 3 };

// "LinuxX64" (payloads show this) and "linux-x64" (the manifest's key).
std::string_view runtime_platform_name(RuntimePlatform platform);
std::string_view runtime_platform_key(RuntimePlatform platform);
// The platform this build runs on.
RuntimePlatform host_runtime_platform();

struct RuntimeArtifact {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> archive_format;
};

struct RuntimeSpec {
  std::string version;
  std::map<std::string, RuntimeArtifact> platforms;
};

struct RuntimeRollback {
  std::string bundle_version;
  std::optional<std::string> reason;
};

struct RuntimeManifest {
  std::string bundle_version;
  std::optional<std::string> channel;
  std::optional<std::string> minimum_app_version;
  std::optional<std::string> default_provider;
  std::string source;
  std::optional<RuntimeRollback> rollback;
  std::vector<std::string> mirrors;
  std::map<std::string, RuntimeSpec> runtimes;
};

template <class T>
using ManifestResult = tl::expected<T, RuntimeManifestError>;

ManifestResult<RuntimeManifest> deserialize_RuntimeManifest(std::string_view text);
ManifestResult<void> validate_runtime_manifest(const RuntimeManifest& manifest);
bool is_trusted_artifact_url(std::string_view url);
bool is_development_manifest_source(std::string_view source);
// Whether `path` is absolute for the file system here ("/..." on this platform).
bool is_absolute_local_path(std::string_view path);
ManifestResult<const RuntimeArtifact*> platform_artifact(const std::map<std::string, RuntimeSpec>& runtimes,
                                                         std::string_view runtime, RuntimePlatform platform);

}  // namespace tarvo::runtime::managed_runtimes
