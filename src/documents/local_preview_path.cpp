/*
 * Tries up to three spellings of the sent path in order and lets the first absolute one that
 * exists decide the result. Spellings that cannot be resolved are passed over, and only the last
 * such failure is reported.
 */
#include "documents/local_preview_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::documents {

namespace fs = std::filesystem;

Result<fs::path> resolve_local_preview_path(std::string_view text) {
  const std::string trimmed(unicode::trim(text));
  const Error needs_absolute("本机预览需要绝对文件路径");
  if (trimmed.empty()) return tl::unexpected(needs_absolute);

  std::vector<std::string> candidates;
  // Drops repeats while keeping the order. "/home/a.txt" is its own slashed form, which leaves two
  // candidates, and "\home\a.txt" is skipped below because it is not absolute on POSIX.
  auto take = [&](std::string candidate) {
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
      candidates.push_back(std::move(candidate));
  };
  std::string backslashed = trimmed;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  std::string slashed = trimmed;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  take(trimmed);
  take(std::move(backslashed));
  take(std::move(slashed));

  std::optional<std::string> last_failure;
  bool any_absolute = false;
  for (const auto& candidate : candidates) {
    const fs::path path(candidate);
    if (!path.is_absolute()) continue;
    any_absolute = true;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) {
      last_failure = platform::os_error(ec.value()).message();
      continue;
    }
    struct stat st {};
    // An existing directory or device ends the search at once; later spellings are not tried.
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return tl::unexpected(Error("本机预览目标不是常规文件"));
    return canonical;
  }
  if (!any_absolute) return tl::unexpected(needs_absolute);
  return tl::unexpected(Error("无法读取本机文件: " + last_failure.value_or("系统找不到指定的路径")));
}

}  // namespace tarvo::documents
