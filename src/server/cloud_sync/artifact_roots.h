#pragma once
// Where a stored artifact lives: the existing regular file a stored path names inside its root (never
// outside it, whatever ".." or an absolute path says), and a path as a JSON text.
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "platform/files.h"

namespace tarvo::server::cloud_sync {

std::optional<std::filesystem::path> canonical_file_inside_root(const std::filesystem::path& root,
                                                                const std::filesystem::path& stored_path);

// The same file found once for checking and reading: `canonical_root` must already be canonical.
std::optional<platform::ResolvedFile> resolve_file_inside_root(const std::filesystem::path& canonical_root,
                                                               const std::filesystem::path& stored_path);

// Canonical forms of the roots a scan visits, each worked out once; a folder that is no link under a known
// parent costs one look-up instead of one per component.
class CanonicalRoots {
 public:
  // None when the root does not exist.
  std::optional<std::filesystem::path> of(const std::filesystem::path& root);

 private:
  std::unordered_map<std::string, std::optional<std::filesystem::path>> known_;
};

// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<nlohmann::json> path_json_value(const std::filesystem::path& path);

}  // namespace tarvo::server::cloud_sync
