/*
 * Packs an installed skill into a zip and later finds that zip again so it can be shown to the
 * user. Both operations resolve the skill folder, read its version and derive the file name
 * through the same helpers, which is what lets the second recognise the first one's output. An
 * export goes to the system's download folder or to a staging folder under the user's root, with
 * staging as the fallback. Errors come back as ApiError values, and a failed target is recorded
 * while the next one is tried.
 */
#include "web_api/skills/skill_export.h"

#include <system_error>
#include <utility>
#include <vector>

#include "common/file_name.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/known_folders.h"
#include "plugin/skill/frontmatter.h"
#include "storage/current_user_storage.h"
#include "storage/skill_archive.h"
#include "web_api/http/web_download.h"

namespace tarvo::web_api {
namespace fs = std::filesystem;

namespace {

// A null storage and a storage without paths are both errors, but they are worded differently: the
// first means not signed in, the second passes on the storage's own reason.
ApiResult<storage::UserPaths> user_paths(const storage::CurrentUserStorage* storage) {
  if (!storage) return tl::unexpected(not_signed_in_error());
  auto paths = storage->require_paths();
  if (!paths) return tl::unexpected(api_error_from_general_error(paths.error()));
  return std::move(*paths);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // Looks at the link itself, so a symlink whose target is gone still counts as a taken name.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

ApiResult<fs::path> resolve_installed_skill_dir(const fs::path& user_skills, const fs::path& global_skills,
                                                const std::string& skill_id) {
  if (unicode::trim(skill_id).empty()) return tl::unexpected(unprocessable_error("skill_id is required"));
  // The id is joined to a root below, so it must first pass as a plain file name. One that does
  // not falls through to the same "not installed" error as an unknown skill.
  if (validate_file_name(skill_id)) {
    // The order gives the user's own copy precedence over a global one with the same id.
    for (const auto& root : {user_skills, global_skills}) {
      std::error_code ec;
      if (fs::is_directory(root / skill_id, ec)) return root / skill_id;
    }
  }
  return tl::unexpected(unprocessable_error("已安装技能 '" + skill_id + "' 不存在"));
}

// An unreadable file, bad frontmatter, a missing version and a blank one all give none; the
// callers then use kDefaultSkillVersion, so a skill without a version can still be exported.
std::optional<std::string> read_skill_version(const fs::path& skill_dir) {
  auto text = plugin::skill::read_utf8_file(skill_dir / "SKILL.md");
  if (!text) return std::nullopt;
  auto doc = plugin::skill::parse_skill_frontmatter(*text);
  if (!doc || !doc->frontmatter.version) return std::nullopt;
  auto trimmed = unicode::trim(*doc->frontmatter.version);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> skill_export_file_name(const std::string& skill_id, std::string_view version) {
  // Id "notes" with version " 1.2 " gives "notes-v1.2.zip", provided sanitizing leaves "1.2" as it
  // is. The joined name is validated again because the id is part of it.
  std::string name = skill_id + "-v" + sanitize_file_name(unicode::trim(version)) + ".zip";
  if (!validate_file_name(name)) return std::nullopt;
  return name;
}

// Accepts the exact name or a numbered copy in the form free_export_path makes, so the two must
// change together. For "notes-v1.2 (3).zip" the stem is "notes-v1.2", the rest " (3).zip" and the
// digits "3".
bool export_file_name_matches(std::string_view name, std::string_view expected) {
  if (name == expected) return true;
  if (!expected.ends_with(".zip")) return false;
  const std::string_view stem = expected.substr(0, expected.size() - 4);
  if (!name.starts_with(stem)) return false;
  std::string_view rest = name.substr(stem.size());
  if (!rest.starts_with(" (") || !rest.ends_with(").zip")) return false;
  // Takes off two characters in front and the five of ").zip" behind. The two ends cannot overlap,
  // as one needs "(" where the other would need ")", so the rest has at least seven characters and
  // the length cannot wrap below zero.
  std::string_view digits = rest.substr(2, rest.size() - 2 - 5);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

fs::path skill_export_staging_dir(const fs::path& user_root) {
  return user_root / "downloads" / "skill-exports";
}

// Returns a name only and creates nothing. With "a.zip" taken it offers "a (1).zip", then "a
// (2).zip" and so on; after 9999 tries a random suffix ends the search.
fs::path free_export_path(const fs::path& folder, const std::string& file_name) {
  const fs::path plain = folder / file_name;
  if (!exists_no_follow(plain)) return plain;
  const fs::path name(file_name);
  std::string stem = name.stem().string();
  std::string ext = name.has_extension() ? name.extension().string().substr(1) : std::string();
  if (stem.empty()) stem = "skill";
  if (ext.empty()) ext = "zip";
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")." + ext);
    if (!exists_no_follow(candidate)) return candidate;
  }
  return folder / (stem + "-" + new_uuid_v4_text() + "." + ext);
}

ApiResult<nlohmann::json> export_skill(const fs::path& data_home,
                                       const storage::CurrentUserStorage* user_storage,
                                       const nlohmann::json& request) {
  auto skill_id = require_string_param(request, "skillId");
  if (!skill_id) return tl::unexpected(skill_id.error());
  auto paths = user_paths(user_storage);
  if (!paths) return tl::unexpected(paths.error());
  auto folder = resolve_installed_skill_dir(paths->user_root / "skills", data_home / "skills", *skill_id);
  if (!folder) return tl::unexpected(folder.error());
  // The version is read from the folder just resolved, so the file name describes the copy that
  // gets packed.
  const std::string version = read_skill_version(*folder).value_or(std::string(kDefaultSkillVersion));
  auto file_name = skill_export_file_name(*skill_id, version);
  if (!file_name) return tl::unexpected(unprocessable_error("技能名称或版本无法生成安全的导出文件名"));
  const std::string destination = optional_string_param(request, "destination").value_or("staging");
  if (destination != "staging" && destination != "systemDownloads")
    return tl::unexpected(unprocessable_error("无效的技能导出目标"));

  // Targets are tried in this order. When the system has no download folder, or writing there
  // fails, the export still lands in staging, and "location" in the answer tells the client which
  // one was used.
  std::vector<std::pair<std::string, fs::path>> targets;
  if (destination == "systemDownloads")
    if (auto downloads = platform::downloads_dir()) targets.emplace_back("systemDownloads", *downloads);
  targets.emplace_back("staging", skill_export_staging_dir(paths->user_root));

  // Shown only when no target worked; it then holds the reason of the last one tried.
  std::optional<std::string> last_error;
  for (const auto& [location, dir] : targets) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    const bool staging = location == "staging";
    // Staging keeps one fixed name per skill and version and replaces the earlier file, while the
    // download folder gets a free name so that the user's existing files stay.
    const fs::path archive = staging ? dir / *file_name : free_export_path(dir, *file_name);
    // The staged file is replaced in one rename, so a download of it never reads a half-written archive and
    // two exports of one version do not write into the same file.
    const fs::path written =
        staging ? dir / ("." + *file_name + "." + new_uuid_v4_text() + ".part") : archive;
    if (auto packed = storage::pack_skill_archive(*folder, written, *skill_id); !packed) {
      // Removes whatever part of the archive was written before going on to the next target.
      fs::remove(written, ec);
      last_error = packed.error().message();
      continue;
    }
    if (staging) {
      fs::rename(written, archive, ec);
      if (ec) {
        // The message is taken before the removal, which reuses ec and would overwrite it.
        last_error = ec.message();
        fs::remove(written, ec);
        continue;
      }
    }
    const auto size = fs::file_size(archive, ec);
    if (ec) {
      last_error = ec.message();
      fs::remove(archive, ec);
      continue;
    }
    const std::string written_name = archive.filename().string();
    // The JSON library throws by default when it serializes text that is not UTF-8, so such a name
    // becomes an ordinary error here.
    if (!unicode::is_valid_utf8(written_name))
      return tl::unexpected(unprocessable_error("无法生成技能导出文件名"));
    return nlohmann::json{{"fileName", written_name},
                          {"location", location},
                          {"path", archive.string()},
                          {"sizeBytes", static_cast<std::uint64_t>(size)}};
  }
  return tl::unexpected(
      unprocessable_error("技能导出目录不可用：" + last_error.value_or(std::string("没有可用的导出目录"))));
}

// Derives the expected name again from the skill as installed now. After an update from 1.2 to
// 1.3, an archive exported as 1.2 is therefore refused and has to be exported again.
ApiResult<fs::path> skill_export_reveal_target(const fs::path& data_home,
                                               const storage::CurrentUserStorage* user_storage,
                                               const std::string& skill_id, const std::string& file_name,
                                               const std::string& location) {
  auto name = download_file_name(file_name);
  if (!name || !name->ends_with(".zip")) return tl::unexpected(unprocessable_error("无效的技能导出文件名"));
  auto paths = user_paths(user_storage);
  if (!paths) return tl::unexpected(paths.error());
  auto folder = resolve_installed_skill_dir(paths->user_root / "skills", data_home / "skills", skill_id);
  if (!folder) return tl::unexpected(folder.error());
  const std::string version = read_skill_version(*folder).value_or(std::string(kDefaultSkillVersion));
  auto expected = skill_export_file_name(skill_id, version);
  if (!expected) return tl::unexpected(unprocessable_error("技能名称或版本无法生成安全的导出文件名"));
  if (!export_file_name_matches(*name, *expected))
    return tl::unexpected(unprocessable_error("技能导出文件与当前技能版本不匹配"));
  fs::path dir;
  // Only the named location is searched, with no fallback, so the caller should pass the
  // "location" that the export returned.
  if (location == "staging") {
    dir = skill_export_staging_dir(paths->user_root);
  } else if (location == "systemDownloads") {
    auto downloads = platform::downloads_dir();
    if (!downloads) return tl::unexpected(unprocessable_error("系统下载目录不可用"));
    dir = *downloads;
  } else {
    return tl::unexpected(unprocessable_error("无效的技能导出位置"));
  }
  const fs::path file = dir / *name;
  std::error_code ec;
  // A folder of that name, a missing file and a failed lookup all end in the same answer, which
  // asks for a new export.
  if (!fs::is_regular_file(file, ec))
    return tl::unexpected(unprocessable_error("技能导出文件不存在，请重新导出"));
  return file;
}

}  // namespace tarvo::web_api
