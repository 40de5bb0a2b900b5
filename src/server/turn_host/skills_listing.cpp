/*
 * Builds the listing from a header, one line per skill and a footer, with the skills sorted by id.
 * The lines are first made in full, with names and description; when the whole text, header and
 * footer included, is over the byte limit, they are all made again with ids alone. This second
 * form is returned whatever its size.
 */
#include "server/turn_host/skills_listing.h"

#include <algorithm>

namespace tarvo::server::turn_host {

const char* const kSkillsListingHeader = "The following skills are available for use with the Skill tool:\n\n";
const char* const kSkillsListingFooter =
    "\nUse Skill({ skill_id: \"<absolute id shown above>\" }) to load detailed instructions when a listed dynamic "
    "skill clearly matches the user request. Always copy the full listed skill_id; never shorten it to a package "
    "name.\nSpecial routing rule: use the skill whose package name is `find-skills` only for market/dynamic skill "
    "discovery when enabled skills and local workspace skill files do not clearly cover the task, especially "
    "enterprise/business systems, enterprise tool integrations, external tool integrations, business data "
    "exports, or domain automation.\nFor workspace file tasks, first use Glob/Read to inspect local `SKILL.md`, "
    "`.agents/skills/*/SKILL.md`, or `skills/*/SKILL.md`; do not call `find-skills` before checking those local "
    "files.\nDo not use `find-skills` for pure chat, simple fact questions, ordinary public webpage "
    "browsing/scraping, tasks already covered by enabled skills, or tasks with relevant local SKILL.md files in "
    "the current workspace.\n重要：`find-skills` 只用于市场/动态技能发现；需要调用时必须从上方目录复制它完整的绝对 "
    "skill_id。";

namespace {

// Matches ASCII white space only. The bytes of multi-byte UTF-8 characters are all 0x80 or above,
// so such text passes through intact.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space become one blank; a name is its words, so blanks at either end go too.
std::string collapse_spaces(const std::string& text) {
  std::string out;
  bool pending_blank = false;
  for (unsigned char c : text) {
    if (is_space(c)) {
      // A blank is only noted here and written before the next word, so white space at the end
      // leaves nothing, nor does white space at the start, where `out` is still empty: "  a \t b "
      // gives "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string skill_line(const ListedSkill& skill) {
  std::vector<std::string> names;
  auto add = [&](const std::string& raw) {
    auto name = collapse_spaces(raw);
    // Names are compared after collapsing, with case kept. Name "pdf", label "PDF tools" and
    // localized label " pdf " give "names: pdf | PDF tools; ".
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
    names.push_back(std::move(name));
  };
  add(skill.name);
  if (skill.display_label) add(*skill.display_label);
  for (const auto& [key, label] : skill.localized_labels)
    if (label) add(*label);
  std::string line = "- `" + skill.id + "` \u2014 ";
  if (!names.empty()) {
    line += "names: ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? " | " : "") + names[i];
    line += "; ";
  }
  line += skill.description;
  if (skill.when_to_use) line += " " + *skill.when_to_use;
  return line;
}

// Line breaks go only between skill lines, because the footer brings its own leading one; without
// that it would run on from the last skill.
std::string assemble(const std::vector<std::string>& lines) {
  std::string text = kSkillsListingHeader;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\n";
    text += lines[i];
  }
  return text + kSkillsListingFooter;
}

}  // namespace

std::string build_skills_listing_text(std::vector<ListedSkill> skills) {
  if (skills.empty()) return {};
  std::sort(skills.begin(), skills.end(), [](const ListedSkill& a, const ListedSkill& b) { return a.id < b.id; });
  std::vector<std::string> lines;
  for (const auto& s : skills) lines.push_back(skill_line(s));
  auto text = assemble(lines);
  // A text of exactly 24000 bytes keeps the full form; size() counts bytes, so a Chinese character
  // usually counts as three.
  if (text.size() <= kSkillsListingMaxBytes) return text;
  lines.clear();
  for (const auto& s : skills) lines.push_back("- `" + s.id + "`");
  return assemble(lines);
}

}  // namespace tarvo::server::turn_host
