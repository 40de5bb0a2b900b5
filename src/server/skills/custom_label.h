#pragma once
// The display name of one of the user's own skills, written into its SKILL.md as the front matter's
// metadata.label. Only the front matter's YAML is written anew; the byte order mark, the delimiter lines,
// the line ends and the body stay byte for byte as they were.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::server::skills {

// None when the label is acceptable, else the user-facing refusal: empty, more than 30 scalar values, or
// any White_Space character (checked in that order).
std::optional<std::string> custom_skill_label_refusal(std::string_view label);

// The new text of a SKILL.md with metadata.label set to `label` (replaced in place, or appended to the
// metadata mapping, which is appended to the front matter when absent), or the user-facing refusal.
Result<std::string> relabel_skill_document(std::string_view text, const std::string& label);

// Checks the id and the label, rewrites skills_dir/skill_id/SKILL.md atomically and answers the label.
// Every refusal leaves the file unchanged.
Result<std::string> rename_custom_skill(const std::filesystem::path& skills_dir, const std::string& skill_id,
                                        const std::string& label);

}  // namespace tarvo::server::skills
