#pragma once
// Unpacking one downloaded skill package (a zip archive) into a folder reserved for it (the skill folder
// inside the result is found by skill_folder_locator.h). The archive is refused entry by entry: names that would leave the
// folder, symbolic-link entries, and more than 50 MB of declared content in all. Entry data is streamed
// from the archive to disk; nothing is held whole in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::plugin::skill {

inline constexpr std::uint64_t kGlobalSkillsZipLimit = 50ull * 1024 * 1024;

// Empties `output_dir` (whatever stood there is removed), creates it and extracts `zip_path` into it in
// central-directory order. Errors (the cause kept where the file system or the reader gave one):
// "clear output dir '<dir>'", "create output dir '<dir>'", "open zip '<path>'", "open global skills zip",
// "read zip entry", "unsafe zip entry: <name>", "unsafe zip entry symlink: <name>",
// "global skills zip size overflow", "global skills zip exceeds 50MB extraction limit",
// "create zip dir '<dir>'", "create zip parent '<dir>'", "create extracted file '<file>'",
// "extract zip file '<file>'", "zip entry size changed while extracting: <name>".
// Nothing is rolled back: the caller owns the folder.
Status extract_global_skills_zip(const std::filesystem::path& zip_path, const std::filesystem::path& output_dir);

// True when the stored name is a safe relative name: no NUL, no drive or UNC prefix, no root, and never
// above the top when "." is skipped and ".." climbs ("/" and "\" both separate).
bool is_safe_zip_entry_name(const std::string& name);

}  // namespace tarvo::plugin::skill
