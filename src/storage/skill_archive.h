#pragma once
// The zip form of one skill folder, as exports, shares and the cloud sync write it: one entry per file,
// named "<skill id>/<relative path>", sorted by path component by component, no folder entries, Deflate at
// level 6, every entry dated 1980-01-01 00:00:00. Hidden names, "__MACOSX", the cloud sync's conflict and
// restored copies and links are left out.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tarvo::storage {

struct SkillArchiveFile {
  std::string relative;  // "/"-separated
  std::filesystem::path absolute;
};

// A name the cloud sync gives a conflict or restored copy: "@conflict:" or "@restored:" (not at the start)
// followed, to the end of the name, by "csitem_" and 24 of [A-Za-z0-9_-].
bool is_cloud_sync_copy_name(std::string_view name);

// The files to pack, in archive order. Errors: "source dir does not exist: <dir>", "SKILL.md missing under
// <dir>", "skill_id is empty", "unsafe path component '<c>' in <path>: <reason>", or the listing's error.
Result<std::vector<SkillArchiveFile>> validate_skill_archive_root(const std::filesystem::path& skill_dir,
                                                                  std::string_view skill_id);

// Writes the archive to `archive_path` as it goes. Errors: the check above unchanged, "create <path>",
// "read <source>", each with its cause. A half-written archive stays for the caller to remove.
Status pack_skill_archive(const std::filesystem::path& skill_dir, const std::filesystem::path& archive_path,
                          std::string_view skill_id);

}  // namespace tarvo::storage
