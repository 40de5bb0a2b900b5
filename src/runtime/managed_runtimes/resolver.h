#pragma once
// Reading the current install of the managed runtimes: the paths of a version and whether it is usable.
#include <filesystem>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/layout.h"

namespace tarvo::runtime::managed_runtimes {

struct ManagedRuntimePaths {
  std::filesystem::path python, node, npm, npx, uv, uvx, node_modules, python_site_packages;
};

ManagedRuntimePaths runtime_paths(RuntimePlatform platform, const std::filesystem::path& version_dir);
// The host platform's paths of a version folder, each required to be absolute.
tl::expected<ManagedRuntimePaths, RuntimeDependencyError> managed_runtime_paths(const std::filesystem::path& version_dir);

struct ResolvedManagedRuntimeInstall {
  std::filesystem::path install_dir;
  ManagedRuntimePaths paths;
};
tl::expected<ResolvedManagedRuntimeInstall, RuntimeDependencyError> resolve_managed_runtime_install(
    const std::filesystem::path& bundle_dir);

bool is_managed_runtime_ready(const ManagedRuntimeLayout& layout);

}  // namespace tarvo::runtime::managed_runtimes
