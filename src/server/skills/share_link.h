#pragma once
// The storage id of a shared skill in whatever the user pasted, and copying a skill folder tree.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::skills {

inline constexpr std::string_view kSkillShareTarget = "app_lib::server::skills::share";

// 16 to 128 of ASCII letters, digits, "-" and "_".
bool is_skill_share_id(std::string_view text);

// The trimmed text when it is an id; else the first key of storage_id=, storageId=, skill_share=,
// skillShare=, sid= whose first occurrence carries an id (up to & # / ?); else the last path segment.
std::optional<std::string> extract_skill_share_id(std::string_view input);

// Copies the tree into `destination` (created with its parents), overwriting files there. Links are never
// followed: each is skipped with the warning "Skipping symlink during copy: <path>". Stops at the first
// error; what was copied before it stays.
Status copy_skill_dir_recursive(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

}  // namespace tarvo::server::skills
