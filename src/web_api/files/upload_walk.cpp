#include "web_api/files/upload_walk.h"

#include <optional>
#include <system_error>

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

// `path` without the leading components of `base`, or none when `base` is not a prefix of it.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing "/" of the base
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

}  // namespace

Status collect_upload_files(const fs::path& dir, const fs::path& base, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path path = it->path();
    std::error_code kind_ec;
    const fs::file_status own = fs::symlink_status(path, kind_ec);
    if (kind_ec) continue;  // gone meanwhile: nothing to list
    if (fs::is_directory(own)) {
      if (auto s = collect_upload_files(path, base, out); !s) return s;
      continue;
    }
    // A link counts for what it names, but only a file is taken: folders behind links stay unwalked.
    const fs::file_status target = fs::is_symlink(own) ? fs::status(path, kind_ec) : own;
    if (kind_ec || !fs::is_regular_file(target)) continue;
    auto relative = strip_prefix(path, base);
    out.push_back(relative ? std::move(*relative) : path);
  }
  if (ec) return fail(ec.message());
  return Status{};
}

}  // namespace tarvo::web_api
