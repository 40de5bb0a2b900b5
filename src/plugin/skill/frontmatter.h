#pragma once
// The YAML front matter of a SKILL.md and the one reader every component uses. The reader is a pure
// function of the text: no file, no log, no state.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::plugin::skill {

// The display texts of one locale (also read from the .zuvon-meta.json sidecar).
struct SkillDisplayI18nText {
  std::optional<std::string> name;         // key "name" or "Name"
  std::optional<std::string> description;  // key "description" or "Description"
};

struct SkillMetadata {
  std::optional<std::string> label;
  std::map<std::string, SkillDisplayI18nText> display_i18n;  // key "displayI18n" or "display_i18n"
};

struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::optional<std::string> when_to_use;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> argument_hint;
  std::vector<std::string> arguments;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  bool user_invocable = true;
  bool disable_model_invocation = false;
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> paths;
  nlohmann::json hooks;  // the untyped value tree: scalars as their text, null, arrays, objects
  std::optional<std::string> shell;
  std::optional<std::string> category;
  SkillMetadata metadata;
};

struct ParsedSkillDocument {
  SkillFrontmatter frontmatter;
  std::string body;
};

// Errors, one message each: "SKILL.md missing YAML frontmatter", "SKILL.md frontmatter is not closed with
// ---", "Failed to parse SKILL.md YAML frontmatter: " + the reader's text, "SKILL.md frontmatter field
// 'name' is required", the same for 'description'.
Result<ParsedSkillDocument> parse_skill_frontmatter(std::string_view text);

// Reads folder/SKILL.md as UTF-8 and parses it. A read failure gets the context "read SKILL.md '<path>'";
// a parse failure is the reader's error unchanged.
Status validate_skill_folder(const std::filesystem::path& folder);

// The whole file as bytes; the error carries the OS error code.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The rest of an open file as bytes; the descriptor stays open. `size_hint`: the size a stat of it gave.
Result<std::string> read_fd_bytes(int fd, std::optional<std::size_t> size_hint = std::nullopt);
// The whole file as UTF-8 text; bytes that are not UTF-8 fail ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tarvo::plugin::skill
