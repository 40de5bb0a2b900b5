#pragma once
// An installed skill as one zip file on disk: finding the skill's folder, naming the file after the
// skill's version, choosing the folder (the user's staging folder or the Downloads folder), packing it, and
// the check that lets an exported file be shown again only while it matches the skill's current version.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web_api/http/api_error.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::web_api {

inline constexpr std::string_view kDefaultSkillVersion = "0.1.0";

// The user's folder of that name, else the data home's; an id that is not one safe file name names none.
ApiResult<std::filesystem::path> resolve_installed_skill_dir(const std::filesystem::path& user_skills,
                                                             const std::filesystem::path& global_skills,
                                                             const std::string& skill_id);
// The trimmed front matter version; none when unreadable, unparsable, absent or blank.
std::optional<std::string> read_skill_version(const std::filesystem::path& skill_dir);
// id + "-v" + the sanitised trimmed version + ".zip", or none when that is no safe file name.
std::optional<std::string> skill_export_file_name(const std::string& skill_id, std::string_view version);
// Exactly the expected name, or its " (digits).zip" form.
bool export_file_name_matches(std::string_view name, std::string_view expected);

// <user root>/downloads/skill-exports
std::filesystem::path skill_export_staging_dir(const std::filesystem::path& user_root);
// folder/name when free, else "stem (n).ext" for the first free n of 1..9999, else "stem-<uuid>.ext".
std::filesystem::path free_export_path(const std::filesystem::path& folder, const std::string& file_name);

// {"skillId", "destination"?} -> {"fileName", "location", "path", "sizeBytes"}.
ApiResult<nlohmann::json> export_skill(const std::filesystem::path& data_home,
                                       const storage::CurrentUserStorage* user_storage,
                                       const nlohmann::json& request);

// The exported file a reveal may show, after every check of the reveal route.
ApiResult<std::filesystem::path> skill_export_reveal_target(const std::filesystem::path& data_home,
                                                            const storage::CurrentUserStorage* user_storage,
                                                            const std::string& skill_id,
                                                            const std::string& file_name,
                                                            const std::string& location);

}  // namespace tarvo::web_api
