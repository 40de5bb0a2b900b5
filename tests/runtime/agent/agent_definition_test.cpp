/*
 * Checks how an agent definition, YAML front matter followed by a Markdown body that becomes the
 * system prompt, is turned into a value or refused. Most tests pass the text in directly along
 * with a path that the messages quote, and one goes through real files in a temporary directory.
 * Refusals are compared by their full message, so both the wording and which check fires first are
 * fixed here.
 */
#include "runtime/agent/agent_definition.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::agent {
namespace {

const std::filesystem::path kPath = "/agents/reviewer.md";

// The front matter is given without a final newline, since the closing marker must start a line of
// its own. The default body is not blank, so a case reaches the empty prompt check only by passing
// its own.
std::string file(std::string front, std::string body = "Review the change.\n") {
  return "---\n" + front + "\n---\n" + body;
}

// The refusals in the order the checks run: each case would also fail every later check.
TEST(AgentDefinitionFile, RefusalsInCheckOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string p = kPath.string();
  // A byte order mark, text after the opening dashes, a missing closing marker or a block of
  // spaces all count as having no front matter. Wrong types, a missing name and a repeated key are
  // parse errors. Where a case holds two faults, the message shows which check comes first: a
  // blank name with a blank body reports the name. The permission mode is matched exactly, without
  // trimming or folding case, so ' bubble' is refused although tool names and the model are
  // trimmed.
  const std::vector<Case> cases = {
      {"", "missing YAML frontmatter in " + p},
      {"---", "missing YAML frontmatter in " + p},
      {"no front matter\n", "missing YAML frontmatter in " + p},
      {"\xEF\xBB\xBF---\nname: a\ndescription: d\n---\nbody", "missing YAML frontmatter in " + p},
      {"--- x\nname: a\ndescription: d\n---\nbody", "missing YAML frontmatter in " + p},
      {"---\nname: a\ndescription: d\nbody never closed", "missing YAML frontmatter in " + p},
      {"---\n   \n---\nbody", "missing YAML frontmatter in " + p},
      {file("just a scalar"), "parse frontmatter " + p},
      {file("name: [unclosed"), "parse frontmatter " + p},
      {file(", stray flow token"), "parse frontmatter " + p},
      {file("name: a\ndescription: d\nmax_iterations: -1"), "parse frontmatter " + p},
      {file("name: a\ndescription: d\nmax_iterations: 1.5"), "parse frontmatter " + p},
      {file("name: a\ndescription: d\nallowed_tools: Read"), "parse frontmatter " + p},
      {file("name: a\ndescription: d\nbackground_default: maybe"), "parse frontmatter " + p},
      {file("description: d"), "parse frontmatter " + p},
      {file("name: a\nname: b\ndescription: d"), "parse frontmatter " + p},
      {file("name: '  '\ndescription: d", "\n\n"), "empty `name` in " + p},
      {file("name: a\ndescription: ' '", "\n"), "empty `description` in " + p},
      {file("name: a\ndescription: d\npermission_mode: nope", "\n  \n"),
       "empty system prompt body in " + p + ". (markdown body after frontmatter is required)"},
      {file("name: a\ndescription: d\nallowed_tools: [Read, ' ']\npermission_mode: nope"),
       "blank tool name in allowed_tools/disallowed_tools of " + p},
      {file("name: a\ndescription: d\ndisallowed_tools: ['']"),
       "blank tool name in allowed_tools/disallowed_tools of " + p},
      {file("name: a\ndescription: d\npermission_mode: Bubble"),
       "unknown permission_mode 'Bubble' in " + p + " (valid: bubble | auto_deny)"},
      {file("name: a\ndescription: d\npermission_mode: ' bubble'"),
       "unknown permission_mode ' bubble' in " + p + " (valid: bubble | auto_deny)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_agent_text(c.text, kPath);
    ASSERT_FALSE(parsed) << c.text;
    // The whole message is compared, so a parse refusal must give only its kind and the path,
    // without the YAML library's detail.
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(AgentDefinitionFile, DefaultsTrimmingAndLineEnds) {
  // An unknown key such as colour is ignored and does not refuse the file.
  auto minimal =
      parse_agent_text(file("name: '  reviewer '\ndescription: checks diffs\ncolour: blue"), kPath);
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->name, "reviewer");
  EXPECT_TRUE(minimal->allowed_tools.empty());
  EXPECT_TRUE(minimal->disallowed_tools.empty());
  EXPECT_EQ(minimal->max_iterations, 20u);
  EXPECT_EQ(minimal->model, std::nullopt);
  EXPECT_EQ(minimal->permission_mode, AgentPermissionMode::bubble);
  EXPECT_FALSE(minimal->background_default);
  // Set by the parser itself; no key in the text asks for it.
  EXPECT_TRUE(minimal->user_defined);
  EXPECT_EQ(minimal->system_prompt, "Review the change.");

  const std::string lf =
      "---\nname: r\ndescription: d\nallowed_tools: [' Read ', Grep]\nmax_iterations: 0\n"
      "model: '   '\npermission_mode: auto_deny\nbackground_default: true\n---\n\nline one\nline two\n";
  std::string crlf;
  // Builds the same text with CRLF line ends. Both forms must give equal definitions, so the line
  // ends inside the body are normalised as well as those around the markers.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parse_agent_text(lf, kPath);
  auto b = parse_agent_text(crlf, kPath);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  // An explicit 0 is kept and is not replaced by the default of 20.
  EXPECT_EQ(a->max_iterations, 0u);
  // A model of spaces only counts as no model, the same as a null or an absent key.
  EXPECT_EQ(a->model, std::nullopt);
  EXPECT_EQ(a->permission_mode, AgentPermissionMode::auto_deny);
  EXPECT_TRUE(a->background_default);
  EXPECT_EQ(b->system_prompt, "line one\nline two");

  auto null_model = parse_agent_text(file("name: r\ndescription: d\nmodel: null"), kPath);
  ASSERT_TRUE(null_model);
  EXPECT_EQ(null_model->model, std::nullopt);
  auto model = parse_agent_text(file("name: r\ndescription: d\nmodel: ' gpt-x '"), kPath);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model, "gpt-x");
  // A sequence gives the fields in declaration order.
  auto positional = parse_agent_text(file("- r\n- d\n- [Read]"), kPath);
  ASSERT_TRUE(positional) << positional.error().message();
  // The three entries fill name, description and allowed_tools. The fields after them may be left
  // out, so adding a field among the first three or reordering them would change what such a file
  // means.
  EXPECT_EQ(positional->allowed_tools, std::vector<std::string>{"Read"});
}

TEST(AgentDefinitionFile, ReadsFilesAndReportsReadErrors) {
  testing::TempDir dir;
  const auto path = dir.path() / "x.md";
  testing::write_text_file(path, file("name: x\ndescription: d"));
  auto ok = parse_agent_file(path);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->name, "x");
  auto missing = parse_agent_file(dir.path() / "none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + (dir.path() / "none.md").string());
  // The message names only the path; the underlying reason is kept in the list of causes.
  EXPECT_FALSE(missing.error().causes().empty());
  // The byte 0xFF never occurs in valid UTF-8. Such a file is refused as a read error, before its
  // front matter is considered.
  testing::write_text_file(path, "---\nname: \xff\ndescription: d\n---\nbody");
  auto broken = parse_agent_file(path);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "read " + path.string());
}

}  // namespace
}  // namespace tarvo::runtime::agent
