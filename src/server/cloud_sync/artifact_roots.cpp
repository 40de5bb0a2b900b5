/*
 * Resolves stored artifact paths to regular files and accepts them only when their final path lies
 * under the canonical root. CanonicalRoots remembers the canonical form of each root it was asked
 * for, so a scan over many sibling folders does little file system work.
 */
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
  auto file = resolve_file_inside_root(canonical_root, stored_path);
  if (!file) return std::nullopt;
  return file->final_path();
}

std::optional<platform::ResolvedFile> resolve_file_inside_root(const fs::path& canonical_root,
                                                               const fs::path& stored_path) {
  const fs::path candidate = stored_path.is_absolute() ? stored_path : canonical_root / stored_path;
  auto file = platform::ResolvedFile::find_regular(candidate);
  // The final path is compared, not the stored text, so a link inside the root that leads outside
  // is refused as well.
  if (!file || !starts_with_components(file->final_path(), canonical_root)) return std::nullopt;
  return file;
}

std::optional<fs::path> CanonicalRoots::of(const fs::path& root) {
  // A failed look-up is remembered too: a root that was missing at the first call stays none for
  // the life of this object.
  if (auto it = known_.find(root.native()); it != known_.end()) return it->second;
  std::optional<fs::path> canonical;
  const fs::path name = root.filename();
  const fs::path parent = root.parent_path();
  struct stat st {};
  // With "/data/u1" known, a real directory "/data/u1/files" needs one lstat and the name
  // appended. lstat does not follow links, so a link fails the directory test and takes the full
  // canonical call below, as do relative roots and names such as "..". The recursion ends at "/",
  // whose filename is empty.
  if (root.is_absolute() && !name.empty() && name != "." && name != ".." && parent != root) {
    if (auto parent_canonical = of(parent);
        parent_canonical && ::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      canonical = *parent_canonical / name;
  }
  if (!canonical) {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (!ec) canonical = std::move(resolved);
  }
  known_.emplace(root.native(), canonical);
  return canonical;
}

Result<nlohmann::json> path_json_value(const fs::path& path) {
  // Checked here because nlohmann::json stores any bytes in a string but by default throws on
  // invalid UTF-8 when it is written out.
  if (!unicode::is_valid_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  return nlohmann::json(path.native());
}

}  // namespace tarvo::server::cloud_sync
