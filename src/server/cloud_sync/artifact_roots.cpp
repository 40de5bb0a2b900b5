#include "server/cloud_sync/artifact_roots.h"

#include <sys/stat.h>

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
  return canonical_file_inside_canonical_root(canonical_root, stored_path);
}

std::optional<fs::path> canonical_file_inside_canonical_root(const fs::path& canonical_root,
                                                             const fs::path& stored_path) {
  // Below a canonical root, a path of plain names with no link on the way is its own canonical form.
  if (!stored_path.is_absolute() && !stored_path.empty()) {
    fs::path joined = canonical_root;
    bool plain = true;
    mode_t mode = 0;
    for (const auto& part : stored_path) {
      const auto& name = part.native();
      if (name.empty() || name == "." || name == "..") {
        plain = false;
        break;
      }
      joined /= part;
      struct stat st {};
      if (::lstat(joined.c_str(), &st) != 0) return std::nullopt;  // missing or not a folder on the way
      if (S_ISLNK(st.st_mode)) {
        plain = false;
        break;
      }
      mode = st.st_mode;
    }
    if (plain) return S_ISREG(mode) ? std::optional<fs::path>(std::move(joined)) : std::nullopt;
  }
  std::error_code ec;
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
