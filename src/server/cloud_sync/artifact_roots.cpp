#include "server/cloud_sync/artifact_roots.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/markdown_links.h"
#include "common/unicode.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_file_inside_root(const fs::path& root, const fs::path& stored_path) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path candidate = stored_path.is_absolute() ? stored_path : canonical_root / stored_path;
  const fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(canonical, ec)) || ec) return std::nullopt;
  if (!starts_with_components(canonical, canonical_root)) return std::nullopt;
  return canonical;
}

Result<nlohmann::json> path_json_value(const fs::path& path) {
  if (!unicode::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return nlohmann::json(path.native());
}

}  // namespace tarvo::server::cloud_sync
