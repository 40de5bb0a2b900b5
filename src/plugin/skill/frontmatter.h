#pragma once
// The YAML front matter of a SKILL.md: the block between a first line "---" and the next line "---".
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::plugin::skill {

struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::string yaml;  // the front matter's own text
};

struct ParsedSkillDocument {
  SkillFrontmatter frontmatter;
  std::string body;
};

// Requires the block, valid YAML, and non-blank `name` and `description`.
Result<ParsedSkillDocument> parse_skill_frontmatter(std::string_view text);

}  // namespace tarvo::plugin::skill
