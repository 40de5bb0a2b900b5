#pragma once
// Installing a skill into a skills folder from a zip package, a skill folder or a single SKILL.md file,
// with the reasons an import is refused as one small JSON record. A skill is always assembled in a hidden
// folder beside its target and moved in with one rename; a forced import moves the old folder aside first
// and puts it back when the move fails, so a failed import never loses the installed skill.
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "storage/skill_package.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct SkillImportFailure {
  enum class Kind { MissingSkillMd, ParseFailed, InvalidName, AlreadyExists, Io };
  Kind kind = Kind::Io;
  std::string detail;  // the text of ParseFailed, InvalidName and Io; the skill id of AlreadyExists
  std::optional<std::string> existing_version;
  std::optional<std::string> incoming_version;
  bool operator==(const SkillImportFailure&) const = default;
};

// Compact, keys in order: {"kind"[, "detail"]}; AlreadyExists' detail is {"skillId", "existingVersion"?,
// "incomingVersion"?}.
std::string skill_import_failure_json(const SkillImportFailure& failure);

// The installed folder's path as text, or why not.
using SkillImportOutcome = tl::expected<std::string, SkillImportFailure>;

// None when the folder is a valid skill folder (acceptable name, SKILL.md a file that parses).
std::optional<SkillImportFailure> inspect_skill_folder(const std::filesystem::path& folder);
SkillImportFailure already_exists_failure(std::string skill_id, const std::filesystem::path& existing,
                                          std::optional<std::string> incoming_version);

// Unpacks into `unpack_dir` (left in place for the caller's work folder to remove) and installs the skill
// under its front matter name.
SkillImportOutcome import_skill_archive(const std::filesystem::path& archive,
                                        const std::filesystem::path& unpack_dir,
                                        const std::filesystem::path& skills_root, bool force,
                                        const std::optional<storage::SkillArchiveLimits>& limits);
// A single SKILL.md becomes skills_root/<trimmed front matter name>/SKILL.md.
SkillImportOutcome import_skill_markdown(const std::filesystem::path& file,
                                         const std::filesystem::path& skills_root, bool force);
// A folder is copied as skills_root/<its own name>.
SkillImportOutcome import_skill_folder(const std::filesystem::path& folder, const std::string& source_text,
                                       const std::filesystem::path& skills_root, bool force);
// What the custom skill route installs from `source_path`: a ".md" file (any case), another file as a zip
// package unpacked in <data home>/tmp/skill-import-<uuid> (always removed), or a folder.
SkillImportOutcome install_custom_skill(const std::string& source_path,
                                        const std::filesystem::path& data_home,
                                        const std::filesystem::path& skills_root, bool force);

// The path, or 422 with the failure's JSON text.
ApiResult<std::string> import_result_to_api(const SkillImportOutcome& outcome);

}  // namespace tarvo::web_api
