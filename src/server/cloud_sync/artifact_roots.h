#pragma once
// Where a stored artifact lives: the existing regular file a stored path names inside its root (never
// outside it, whatever ".." or an absolute path says), and a path as a JSON text.
#include <filesystem>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

std::optional<std::filesystem::path> canonical_file_inside_root(const std::filesystem::path& root,
                                                                const std::filesystem::path& stored_path);

// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<nlohmann::json> path_json_value(const std::filesystem::path& path);

}  // namespace tarvo::server::cloud_sync
