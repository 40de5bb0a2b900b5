#include "runtime/managed_runtimes/cleanup.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "runtime/managed_runtimes/layout.h"

namespace tarvo::runtime::managed_runtimes {

namespace fs = std::filesystem;

namespace {

tl::expected<RuntimeCleanupResult, RuntimeInstallError> walk(const ManagedRuntimeLayout& layout, std::uint64_t keep) {
  RuntimeCleanupResult out;
  const fs::path versions = runtime_versions_dir(layout);
  std::error_code ec;
  const auto st = fs::status(versions, ec);
  if (ec || !fs::exists(st)) return out;
  if (auto inside = ensure_inside_runtime_bundle(layout, versions); !inside) return tl::unexpected(inside.error());

  std::optional<std::string> current;
  auto pointer = read_file_text(runtime_current_pointer_name(layout));
  if (pointer) {
    if (unicode::is_valid_utf8(*pointer)) current = parse_runtime_pointer_text(*pointer);
  } else if (pointer.error().code != ENOENT) {
    return tl::unexpected(RuntimeInstallError::io(pointer.error().text));
  }

  std::vector<std::string> names;
  fs::directory_iterator it(versions, ec);
  if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
    const auto entry_status = it->symlink_status(ec);
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
    if (!fs::is_directory(entry_status)) continue;  // files and links are not versions
    std::string name = it->path().filename().string();
    // A name that is not valid Unicode could not be named back safely: it is left alone.
    if (!unicode::is_valid_utf8(name)) continue;
    if (!runtime_version_field(layout, name)) continue;
    names.push_back(std::move(name));
  }
  if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));

  std::sort(names.begin(), names.end(), std::greater<>());
  std::uint64_t kept = 0;
  for (const std::string& name : names) {
    if (current && name == *current) {
      out.kept_versions.push_back(name);
      ++kept;
      continue;
    }
    if (kept < keep) {
      out.kept_versions.push_back(name);
      ++kept;
      continue;
    }
    auto folder = runtime_version_field(layout, name);
    if (!folder) return tl::unexpected(RuntimeInstallError::invalid_path(name));
    if (auto inside = ensure_inside_runtime_bundle(layout, *folder); !inside) return tl::unexpected(inside.error());
    fs::remove_all(*folder, ec);
    if (ec) return tl::unexpected(RuntimeInstallError::io(ec.message()));
    out.removed_versions.push_back(name);
  }
  std::sort(out.kept_versions.begin(), out.kept_versions.end());
  std::sort(out.removed_versions.begin(), out.removed_versions.end());
  return out;
}

}  // namespace

tl::expected<RuntimeCleanupResult, RuntimeManagerError> cleanup_runtime_versions(const ManagedRuntimeManager& manager,
                                                                                std::uint64_t keep_versions) {
  auto walked = walk(manager.layout(), keep_versions);
  if (!walked) {
    RuntimeManagerError error(walked.error());
    record_runtime_diagnostic(manager, "runtime.cleanup.completed", RuntimeEventLevel::error, false,
                              nlohmann::json{{"keepVersions", keep_versions}}, error.message());
    return tl::unexpected(std::move(error));
  }
  record_runtime_diagnostic(manager, "runtime.cleanup.completed", RuntimeEventLevel::info, true,
                            nlohmann::json{{"keepVersions", keep_versions},
                                           {"removedVersions", walked->removed_versions},
                                           {"keptVersions", walked->kept_versions}});
  return std::move(*walked);
}

std::size_t sweep_install_record_temporaries(const ManagedRuntimeLayout& layout, std::chrono::seconds min_age,
                                             fs::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  const fs::path versions = runtime_versions_dir(layout);
  if (!fs::is_directory(fs::symlink_status(versions, ec))) return 0;
  fs::directory_iterator it(versions, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_directory(it->symlink_status(entry_ec))) continue;
    const fs::path temporary = it->path() / "install.json.tmp";
    if (!fs::is_regular_file(fs::symlink_status(temporary, entry_ec))) continue;
    const auto written = fs::last_write_time(temporary, entry_ec);
    if (entry_ec || now - written < min_age) continue;
    if (fs::remove(temporary, entry_ec)) ++removed;
  }
  return removed;
}

}  // namespace tarvo::runtime::managed_runtimes
