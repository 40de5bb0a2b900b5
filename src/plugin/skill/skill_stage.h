#pragma once
// Replacing one skill folder safely: the source is checked (no links anywhere, a SKILL.md that parses),
// copied to a hidden staging folder beside the target, checked again, and moved in with one rename; a
// folder already there is moved aside first and restored if the rename fails. Two replacements of the same
// folder in this process run one after the other, so their renames never interleave.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::plugin::skill {

// Fails with "symlink is not allowed: <path>" for a link anywhere under `path` (itself included).
Status reject_symlinks(const std::filesystem::path& path);
// Copies files and folders; links and other entries fail.
Status copy_skill_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Installs `source` as skills_dir/name. Messages: "reject symlink skill '<name>'", "validate skill
// '<name>'", "remove stale staging '<path>'", "remove stale backup '<path>'", "stage skill directory",
// "validate staged skill", "backup existing skill '<path>'", "install staged skill '<path>'", each with
// its cause.
Status stage_skill_directory(const std::filesystem::path& source, const std::filesystem::path& skills_dir,
                             const std::string& name);

}  // namespace tarvo::plugin::skill
