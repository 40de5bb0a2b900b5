/*
 * Checks how a SKILL.md text is split into YAML frontmatter and body, and how the YAML becomes
 * typed fields. Every test goes through parse_skill_frontmatter, which returns either both parts
 * or an error whose message is compared. The first test covers the delimiters, the second the
 * texts that must be refused, and the last two the values and defaults of texts that parse. Tables
 * of whole inputs are used because line breaks and single characters decide the outcome.
 */
#include "plugin/skill/frontmatter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::plugin::skill {
namespace {

// Errors from the YAML step carry this prefix, whereas the delimiter and required-field checks
// give a message starting with "SKILL.md" on its own.
constexpr const char* kPrefix = "Failed to parse SKILL.md YAML frontmatter: ";

// Folds success and failure into one string, so that a table row can expect either: name "a" with
// body "x" gives "ok:a|x".
std::string outcome(const std::string& text) {
  auto r = parse_skill_frontmatter(text);
  return r ? "ok:" + r->frontmatter.name + "|" + r->body : r.error().message();
}

TEST(SkillFrontmatter, DelimitersAndBody) {
  struct Case {
    std::string text, expected;
  };
  // The block closes at a line break followed by three hyphens, whatever comes next; one line
  // break after them is dropped from the body. The opening hyphens must come first, after an
  // optional byte order mark, and need a line break of their own. In "---\n---\n" that break is
  // used up by the opening, so no closing marker is found.
  const Case cases[] = {
      {"---\nname: a\ndescription: d\n---\nbody\n", "ok:a|body\n"},
      {"\xEF\xBB\xBF---\nname: a\ndescription: d\n---\nbody", "ok:a|body"},
      {"---\r\nname: a\r\ndescription: d\r\n---\r\nline1\r\nline2", "ok:a|line1\r\nline2"},
      {"---\nname: a\ndescription: d\n----\nrest", "ok:a|-\nrest"},  // the fourth hyphen starts the body
      {"---\nname: a\ndescription: d\n---", "ok:a|"},
      {"---\nname: a\ndescription: d\n---trailing\nmore", "ok:a|trailing\nmore"},
      {"\n---\nname: a\ndescription: d\n---\n", "SKILL.md missing YAML frontmatter"},
      {" ---\nname: a\ndescription: d\n---\n", "SKILL.md missing YAML frontmatter"},
      {"---", "SKILL.md missing YAML frontmatter"},
      {"\xEF\xBB\xBF---", "SKILL.md missing YAML frontmatter"},
      {"---\n---\n", "SKILL.md frontmatter is not closed with ---"},
      {"---\nname: a\ndescription: d\n", "SKILL.md frontmatter is not closed with ---"},
      // A line of three hyphens inside a block scalar closes the block early.
      {"---\nname: a\ndescription: |\n  x\n---\n  y\n---\n", "ok:a|  y\n---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

TEST(SkillFrontmatter, RequiredFieldsAndValueRules) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: parses
  };
  // A key without a value reaches the required-field check, while an absent or differently cased
  // key is a missing field. Blank values count as empty, the ideographic space U+3000 included.
  // Booleans must be plain true or false in YAML terms: the quoted "true" and the word yes are
  // both refused.
  const Case cases[] = {
      {"name:\ndescription: d", "SKILL.md frontmatter field 'name' is required"},
      {"name: ' '\ndescription: ' '", "SKILL.md frontmatter field 'name' is required"},
      {"name: a\ndescription: \"\u3000\"", "SKILL.md frontmatter field 'description' is required"},
      {"description: d", std::string(kPrefix) + "missing field `name`"},
      {"Name: a\ndescription: d", std::string(kPrefix) + "missing field `name`"},
      {"name: a\nname: b\ndescription: d", std::string(kPrefix) + "duplicate field `name`"},
      {"name: a\ndescription: d\n...\nname: b\ndescription: e", "two documents"},
      {"name: [a]\ndescription: d", "wrong kind"},
      {"name: a\ndescription: d\nuser-invocable: \"true\"", "wrong kind"},
      {"name: a\ndescription: d\ndisable-model-invocation: yes", "wrong kind"},
      {"name: a\ndescription: d\nallowed-tools: 12",
       std::string(kPrefix) + "data did not match any variant of untagged enum StringOrVec"},
      {"name: a\ndescription: d\nallowed-tools: true",
       std::string(kPrefix) + "data did not match any variant of untagged enum StringOrVec"},
      {"name: a\ndescription: d\narguments: [x, 3]",
       std::string(kPrefix) + "data did not match any variant of untagged enum StringOrVec"},
      {"name: a\ndescription: d\narguments: {a: b}",
       std::string(kPrefix) + "data did not match any variant of untagged enum StringOrVec"},
      {"name: a\ndescription: d\narguments: \"'open\"", std::string(kPrefix) + "missing closing quote"},
      {"name: a\ndescription: d\npaths: ~", "wrong kind"},
      {"name: a\ndescription: d\npaths: x", "wrong kind"},
      {"name: a\ndescription: d\nmetadata: x", "wrong kind"},
      {"name: a\ndescription: d\nmetadata:\n  displayI18n: {}\n  display_i18n: {}",
       std::string(kPrefix) + "duplicate field `displayI18n`"},
      {"name: a\ndescription: d\nmetadata:\n  displayI18n:\n    en-US: {name: x, Name: y}",
       std::string(kPrefix) + "duplicate field `name`"},
      {"name: [a", "syntax"},
      // A stray flow token once made the reader loop for ever, allocating.
      {",", "syntax"},
      {",naem:rnaem:rypion: |\rypion: |\r\n* x\r", "syntax"},
      {"name: &a [*a]\ndescription: d", "syntax"},  // an alias inside its own anchor
      {"name: a\ndescription: d\nhooks: " + std::string(200, '[') + std::string(200, ']'), "too deep"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = parse_skill_frontmatter("---\n" + c.yaml + "\n---\n");
    ASSERT_FALSE(r);
    const std::string& got = r.error().message();
    // Rows holding a full message are compared word for word. The others, such as "wrong kind" or
    // "syntax", are labels for the reader, and just the common prefix is required of them.
    if (c.error.starts_with("SKILL.md") || c.error.starts_with(kPrefix))
      EXPECT_EQ(got, c.error);
    else
      EXPECT_TRUE(got.starts_with(kPrefix)) << got;
  }
}

TEST(SkillFrontmatter, ValuesKeepTheirTextAndDefaults) {
  auto r = parse_skill_frontmatter(
      "---\n"
      "name: 123\n"
      "description: d\n"
      "version: 1.10\n"
      "allowed-tools: Read Grep \"Bash git\"\n"
      "arguments:\n  - file\n  - 'mode'\n"
      "paths:\n"
      "metadata:\n"
      "hooks:\n  pre: [a, {b: 1}]\n"
      "model: ~\n"
      "category: Work\n"
      "user-invocable: False\n"
      "---\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& fm = r->frontmatter;
  // Scalars keep their written text: 123 is accepted as a name, and version 1.10 does not shrink
  // to 1.1 as it would if read as a number.
  EXPECT_EQ(fm.name, "123");
  EXPECT_EQ(fm.version, "1.10");
  // A single string is split at blanks with shell-like quoting, so "Bash git" stays one entry; a
  // YAML list is taken item by item.
  EXPECT_EQ(fm.allowed_tools, (std::vector<std::string>{"Read", "Grep", "Bash git"}));
  EXPECT_EQ(fm.arguments, (std::vector<std::string>{"file", "mode"}));
  // A bare "paths:" gives a list that is present but empty, which differs from the absent key
  // checked at the end of this test.
  ASSERT_TRUE(fm.paths);
  EXPECT_TRUE(fm.paths->empty());
  EXPECT_FALSE(fm.metadata.label);
  EXPECT_TRUE(fm.metadata.display_i18n.empty());
  // Hooks are kept as a JSON tree whose scalars stay text, so the 1 under b arrives as "1".
  EXPECT_EQ(fm.hooks, nlohmann::json::parse(R"({"pre":["a",{"b":"1"}]})"));
  EXPECT_FALSE(fm.model);
  EXPECT_EQ(fm.category, "Work");
  EXPECT_FALSE(fm.user_invocable);
  EXPECT_FALSE(fm.disable_model_invocation);

  // An alias is replaced by its anchor's value before the field is typed, so it works for a scalar
  // and for a whole list.
  auto aliased = parse_skill_frontmatter("---\nname: &n shared\ndescription: *n\narguments: &a [x, y]\nallowed-tools: *a\n---\n");
  ASSERT_TRUE(aliased) << aliased.error().message();
  EXPECT_EQ(aliased->frontmatter.description, "shared");
  EXPECT_EQ(aliased->frontmatter.allowed_tools, (std::vector<std::string>{"x", "y"}));

  // With no optional key given, a skill can be invoked by the user, has no tool list and has null
  // hooks.
  auto bare = parse_skill_frontmatter("---\nname: a\ndescription: d\n---\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->frontmatter.user_invocable);
  EXPECT_TRUE(bare->frontmatter.allowed_tools.empty());
  EXPECT_FALSE(bare->frontmatter.paths);
  EXPECT_TRUE(bare->frontmatter.hooks.is_null());
}

TEST(SkillFrontmatter, DisplayTextsUnderEitherSpelling) {
  auto r = parse_skill_frontmatter(
      "---\nname: a\ndescription: d\nmetadata:\n  label: ''\n  display_i18n:\n"
      "    en-US: {Name: Report, description: Writes}\n    zh-CN:\n      name: 报告\n---\n");
  ASSERT_TRUE(r) << r.error().message();
  const auto& m = r->frontmatter.metadata;
  // An empty label is kept as a present, empty value, unlike the missing label of a metadata key
  // without content.
  EXPECT_EQ(m.label, "");
  ASSERT_EQ(m.display_i18n.size(), 2u);
  // The inner key was written "Name"; it fills the same field as "name", which is why giving both
  // is refused as a duplicate.
  EXPECT_EQ(m.display_i18n.at("en-US").name, "Report");
  EXPECT_EQ(m.display_i18n.at("en-US").description, "Writes");
  EXPECT_EQ(m.display_i18n.at("zh-CN").name, "报告");
  EXPECT_FALSE(m.display_i18n.at("zh-CN").description);
}

}  // namespace
}  // namespace tarvo::plugin::skill
