#include "plugin/skill/skill_folder_locator.h"

#include <system_error>

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

Result<std::optional<fs::path>> locate_skill_md(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error("read prepared dir '" + dir.string() + "'", Error(ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    // directory_entry::is_directory follows a link to its target.
    if (!it->is_directory(kind) || kind) continue;
    if (fs::is_regular_file(it->path() / "SKILL.md", kind)) return std::optional<fs::path>(it->path());
  }
  if (ec) return fail(Error("iterate '" + dir.string() + "'", Error(ec.message())));
  return std::optional<fs::path>();
}

Result<fs::path> locate_skill_root(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // A SKILL.md that is a folder does not make `dir` a skill: its sub-folders are searched instead.
  if (fs::is_regular_file(dir / "SKILL.md", ec)) return dir;
  auto found = locate_skill_md(dir);
  if (!found) return fail(found.error().message());
  if (!*found) return fail("skill package '" + name + "' missing SKILL.md after extraction");
  return **found;
}

}  // namespace tarvo::plugin::skill
