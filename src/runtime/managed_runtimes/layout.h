#pragma once
// The managed-runtime folder tree: <cache root>/<bundle id>/{current, versions/<v>, staging, downloads}.
// Every path the subsystem writes is first checked to lie inside the bundle folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/manifest.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

inline constexpr std::string_view kPrimaryRuntimeBundleId = "vostrand-primary-runtime";

struct RuntimePathError {
  enum class Kind { CacheRootNotAbsolute, UnsafePathSegment };
  Kind kind;
  std::string text;  // the whole message
  const std::string& message() const { return text; }
};

struct ManagedRuntimeLayout {
  fs::path cache_root;
  std::string bundle_id;
  std::optional<RuntimePlatform> platform;  // unset: the host platform

  fs::path bundle_dir() const { return cache_root / bundle_id; }
  static tl::expected<ManagedRuntimeLayout, RuntimePathError> create(fs::path cache_root,
                                                                    std::string bundle_id = std::string(kPrimaryRuntimeBundleId),
                                                                    std::optional<RuntimePlatform> platform = {});
};

// The platform a layout stands for: the given one, or the host's.
RuntimePlatform resolve_runtime_platform(std::optional<RuntimePlatform> platform);
bool is_windows_platform(std::optional<RuntimePlatform> platform);

// The one name component of a safe segment ("1.0/" gives "1.0").
tl::expected<std::string, RuntimePathError> validate_runtime_path_segment(std::string_view value,
                                                                         std::string_view label);

fs::path runtime_current_pointer_name(const ManagedRuntimeLayout& layout);
fs::path runtime_versions_dir(const ManagedRuntimeLayout& layout);
tl::expected<fs::path, RuntimePathError> runtime_version_field(const ManagedRuntimeLayout& layout,
                                                              std::string_view version);
fs::path runtime_staging_dir(const ManagedRuntimeLayout& layout);
fs::path runtime_downloads_dir(const ManagedRuntimeLayout& layout);

// Relative forms ("node/bin/node", ...) of a version's executables and package folders.
struct RuntimeRelativePaths {
  std::string node, npm, npx, python, uv, uvx, cloudflared, node_modules, python_site_packages;
};
const RuntimeRelativePaths& runtime_relative_paths(RuntimePlatform platform);

// Whether `path` lies inside `root`, component by component (after lexical normalisation).
bool path_is_inside(const fs::path& root, const fs::path& path);
tl::expected<void, RuntimeInstallError> ensure_inside_runtime_bundle(const ManagedRuntimeLayout& layout,
                                                                    const fs::path& path);

// A malformed pointer reads as no version; only an unreadable one is an error.
tl::expected<std::optional<std::string>, RuntimeManagerError> read_runtime_current_pointer(
    const ManagedRuntimeLayout& layout);
// The version a pointer text names, or none when the text is malformed.
std::optional<std::string> parse_runtime_pointer_text(std::string_view text);
tl::expected<void, RuntimeInstallError> write_runtime_current_pointer(const ManagedRuntimeLayout& layout,
                                                                     const fs::path& pointer, std::string_view version);
tl::expected<bool, RuntimeInstallError> is_current_runtime_install(std::string_view version, const fs::path& version_dir,
                                                                  const fs::path& pointer);
tl::expected<void, RuntimeInstallError> verify_runtime_payload(RuntimePlatform platform, const fs::path& dir);
tl::expected<void, RuntimeInstallError> ensure_runtime_package_dirs(RuntimePlatform platform, const fs::path& dir);
// The backup folder left for the caller to delete, when the target existed.
tl::expected<std::optional<fs::path>, RuntimeInstallError> swap_runtime_version_dir(const ManagedRuntimeLayout& layout,
                                                                                   const fs::path& staged,
                                                                                   const fs::path& target);
std::vector<std::string> list_managed_cli_commands(const fs::path& version_dir);

struct FileReadError {
  int code = 0;
  std::string text;  // "No such file or directory (os error 2)"
};
// The whole file; a folder fails with EISDIR.
tl::expected<std::string, FileReadError> read_file_text(const fs::path& path);

// The install record of a version: pretty, keys sorted, no final line end.
std::string install_record_text(RuntimePlatform platform, std::string_view bundle_version);

}  // namespace tarvo::runtime::managed_runtimes
