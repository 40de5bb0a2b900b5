#include "plugin/skill/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <optional>

#include "common/unicode.h"

namespace tarvo::plugin::skill {

namespace {

// The line starting at `pos` without its line break; `next` is where the following line starts.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_fence(std::string_view line) { return unicode::trim_end(line) == "---"; }

std::optional<std::string> scalar_field(const YAML::Node& root, const char* key) {
  if (!root.IsMap()) return std::nullopt;
  YAML::Node value = root[key];
  if (!value || !value.IsScalar()) return std::nullopt;
  std::string text = value.as<std::string>();
  if (unicode::trim(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<ParsedSkillDocument> parse_skill_frontmatter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  if (!is_fence(line_at(text, 0, pos))) return fail("SKILL.md missing YAML frontmatter");
  const std::size_t yaml_start = pos;
  std::optional<std::size_t> yaml_end;
  while (pos < text.size()) {
    std::size_t next = 0;
    std::string_view line = line_at(text, pos, next);
    if (is_fence(line)) {
      yaml_end = pos;
      pos = next;
      break;
    }
    pos = next;
  }
  if (!yaml_end) return fail("SKILL.md frontmatter is not closed with ---");

  ParsedSkillDocument doc;
  doc.frontmatter.yaml = std::string(text.substr(yaml_start, *yaml_end - yaml_start));
  doc.body = std::string(text.substr(pos));
  YAML::Node root;
  try {
    root = YAML::Load(doc.frontmatter.yaml);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to parse SKILL.md YAML frontmatter: ") + e.what());
  }
  auto name = scalar_field(root, "name");
  if (!name) return fail("SKILL.md frontmatter field 'name' is required");
  auto description = scalar_field(root, "description");
  if (!description) return fail("SKILL.md frontmatter field 'description' is required");
  doc.frontmatter.name = std::move(*name);
  doc.frontmatter.description = std::move(*description);
  return doc;
}

}  // namespace tarvo::plugin::skill
