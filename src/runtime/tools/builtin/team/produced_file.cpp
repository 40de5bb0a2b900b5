/*
 * Turns a piece of text that may name a file into a canonical path, or into nothing when any check
 * fails. The text is cleaned first, then the path must be a non-empty regular file inside the
 * workspace, changed no earlier than about the start of the turn.
 */
#include "runtime/tools/builtin/team/produced_file.h"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <system_error>

namespace tarvo::runtime::tools::builtin::team {
namespace {

constexpr std::string_view kWrapping = "\"'<>";
constexpr std::int64_t kSlackNs = 2'000'000'000;

// Compares whole components, so /work/a is inside /work but /workspace is not. `folder` must be
// canonical, as `path` is, or a linked workspace matches nothing.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> resolve_produced_file(std::string_view candidate,
                                                           const std::filesystem::path& workspace,
                                                           FileTimeNs turn_start) {
  const std::size_t first = candidate.find_first_not_of(kWrapping);
  if (first == std::string_view::npos) return std::nullopt;
  candidate = candidate.substr(first, candidate.find_last_not_of(kWrapping) - first + 1);
  std::string text;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    // Only the backslash is dropped: my\_file.txt becomes my_file.txt, and other backslashes stay.
    if (candidate[i] == '\\' && i + 1 < candidate.size() && candidate[i + 1] == '_') continue;  // Markdown "\_"
    text += candidate[i];
  }
  if (text.empty() || text.find_first_of("\n\r)") != std::string::npos || text.find("://") != std::string::npos)
    return std::nullopt;

  std::filesystem::path path(text);
  if (!path.is_absolute()) path = workspace / path;
  // Links are refused before canonicalising, which would follow them.
  struct stat link_info {};
  // lstat looks at the last component only; links in parent folders are followed by `canonical`
  // and then judged by `inside`.
  if (::lstat(path.c_str(), &link_info) != 0 || S_ISLNK(link_info.st_mode)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec || !inside(canonical, workspace)) return std::nullopt;

  struct stat info {};
  if (::lstat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return std::nullopt;
  const std::int64_t mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // A time too large to take the slack is surely not before the turn.
  if (mtime > std::numeric_limits<std::int64_t>::max() - kSlackNs) return canonical;
  // With a turn starting at 10 s, a file changed at 8 s is kept and one at 7.9 s is refused.
  if (mtime + kSlackNs < turn_start.count()) return std::nullopt;
  return canonical;
}

}  // namespace tarvo::runtime::tools::builtin::team
