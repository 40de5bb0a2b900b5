#pragma once
// Loading every skill folder under an ordered list of roots into loaded skill records, keyed by id.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/identity.h"

namespace tarvo::plugin::skill {

inline constexpr std::string_view kSkillLoaderTarget = "app_lib::plugin::skill::loader";

struct SkillRoot {
  std::filesystem::path folder;
  SkillScope scope;
};

struct LoadedSkill {
  std::string id;
  std::string name;              // the folder's own name, not the front matter's
  std::filesystem::path path;    // the root joined with the folder name, not resolved
  SkillFrontmatter frontmatter;  // with the sidecar merged in
  std::string body;
  SkillScope scope = SkillScope::User;
};

// Skills by id. The order of the map carries no meaning; sorted_skill_ids gives the one order.
using SkillIndex = std::map<std::string, LoadedSkill>;

// The .zuvon-meta.json sidecar of an installed package.
struct ZuvonMeta {
  std::optional<std::string> category;
  std::map<std::string, SkillDisplayI18nText> display_i18n;
};
// Strict JSON, one object; "displayI18n" and "display_i18n" together are a duplicate.
Result<ZuvonMeta> parse_zuvon_meta(std::string_view bytes);

// A non-empty sidecar map replaces the front matter's whole map; a blank front matter category takes the
// trimmed sidecar category.
void merge_zuvon_meta(SkillFrontmatter& frontmatter, const ZuvonMeta& meta);

// Fails as a whole when a root cannot be listed, a listing entry cannot be read, or a SKILL.md that is a
// regular file cannot be read as UTF-8. Every other problem skips that one folder.
Result<SkillIndex> scan_skill_dir(const std::vector<SkillRoot>& roots);

// Scans keep what each SKILL.md parsed to, with the exact text it came from, so a rescan parses only the
// files whose text changed. This forgets all of it (the next scan parses every file again).
void clear_skill_parse_cache();

}  // namespace tarvo::plugin::skill
