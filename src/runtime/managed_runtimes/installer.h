#pragma once
// Unpacking a runtime archive into a staging folder, and the install record of a version. Entry names are
// reduced to plain components under the root; links are never created (a tar symlink becomes a copy of a
// file already unpacked inside the root).
#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime/managed_runtimes/layout.h"

namespace tarvo::runtime::managed_runtimes {

std::optional<std::filesystem::path> sanitize_archive_entry_path(const std::filesystem::path& root,
                                                                 std::string_view name);
tl::expected<void, RuntimeInstallError> ensure_inside_extraction_root(const std::filesystem::path& root,
                                                                     const std::filesystem::path& path);
// ".tar.gz" / ".tgz" (case-sensitive) read as gzip tar, every other name as zip.
tl::expected<void, RuntimeInstallError> extract_runtime_archive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& destination);
tl::expected<void, RuntimeInstallError> write_install_record(const ManagedRuntimeLayout& layout,
                                                            const std::filesystem::path& version_dir,
                                                            std::string_view bundle_version);

}  // namespace tarvo::runtime::managed_runtimes
