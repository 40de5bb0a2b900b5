#pragma once
// Finding the skill folder of an unpacked skill package: the folder itself when it holds a SKILL.md file,
// else the first direct sub-folder that does, in listing order. One level down only; nothing is created,
// moved or removed.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::plugin::skill {

// The first sub-folder of `dir` (links followed), in listing order, holding a regular SKILL.md; none when
// there is none. Errors, with the file system's as cause: "read prepared dir '<dir>'", "iterate '<dir>'".
Result<std::optional<std::filesystem::path>> locate_skill_md(const std::filesystem::path& dir);

// `dir` itself when dir/SKILL.md is a regular file (links followed), else locate_skill_md's folder; else
// "skill package '<name>' missing SKILL.md after extraction". A listing failure comes back as its
// outermost message alone.
Result<std::filesystem::path> locate_skill_root(const std::filesystem::path& dir, const std::string& name);

}  // namespace tarvo::plugin::skill
