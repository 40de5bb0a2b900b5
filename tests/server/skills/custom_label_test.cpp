/*
 * Checks the renaming of a user's skill, which means changing the label in the front matter of its
 * SKILL.md. The tests go from the label rules, through the rewriting of a document held in memory,
 * to the rename on disk that uses both. A rewrite must keep the key order, the value types, the
 * body, the line endings and a byte order mark, and a refusal must leave the files as they were.
 * Results are read back with the project's own parser and once with Python.
 */
#include "server/skills/custom_label.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "plugin/skill/frontmatter.h"
#include "plugin/skill/yaml_json.h"
#include "support/test_home.h"

namespace tarvo::server::skills {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Repeats the whole string, so a character of several bytes stays intact.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Collects the standard output of a shell command. A pipe that cannot be opened gives an empty
// string, and the exit status is dropped, so callers must judge by the text.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The keys of the front matter's top-level mapping and of its metadata mapping, in file order.
std::string key_order(const std::string& document) {
  // Skips the opening fence and its line feed, four bytes in all, so it suits documents with plain
  // line feeds. The text ends before the next line that starts with a fence.
  const std::size_t start = document.find("---") + 4;
  const std::size_t end = document.find("\n---", start);
  auto root = plugin::skill::read_yaml_document(document.substr(start, end - start),
                                                plugin::skill::YamlDocuments::One);
  // The reason is returned as text, so a comparison with the expected keys fails and prints it.
  if (!root) return "unreadable: " + root.error().message();
  std::string out;
  for (const auto& [k, v] : root->entries) {
    out += k.text;
    // Nested keys are shown for metadata alone, as in metadata(label;displayI18n;), because the
    // label is placed there.
    if (k.text == "metadata") {
      out += "(";
      for (const auto& [mk, mv] : v.entries) out += mk.text + ";";
      out += ")";
    }
    out += " ";
  }
  return out;
}

class SkillLabelEdit : public ::testing::Test {
 protected:
  // Writes one skill as the folder id with its SKILL.md inside, the layout that the rename
  // expects.
  void skill(const std::string& id, const std::string& text) {
    fs::create_directories(skills_ / id);
    write_text_file(skills_ / id / "SKILL.md", text);
  }
  tarvo::testing::TempDir temp_;
  fs::path skills_ = temp_.path() / "skills";
};

TEST_F(SkillLabelEdit, LabelRulesCountScalarsFirstThenRefuseAnyWhiteSpace) {
  struct Case {
    std::string label;
    std::optional<std::string> refusal;
  };
  // Thirty of the Chinese characters take 90 bytes in UTF-8 and are accepted, so the limit counts
  // characters and not bytes. The white space rule reaches beyond ASCII: the ideographic space,
  // the no-break space, the line separator and the next-line character are refused as well.
  const std::string too_long = "技能名称不能超过 30 个字符";
  const std::string spaced = "技能名称前后不能有空格，中间也不能有空格";
  const Case cases[] = {
      {"", "技能名称不能为空"},
      {repeat("技", 30), std::nullopt},
      {repeat("技", 31), too_long},
      {repeat("技", 30) + " ", too_long},  // the length is tested before the spaces
      {"my-skill_1", std::nullopt},
      {" lead", spaced},
      {"trail ", spaced},
      {"a\tb", spaced},
      {"全角\u3000空格", spaced},
      {"no\u00a0break", spaced},
      {"line\u2028sep", spaced},
      {"nel\u0085x", spaced},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_skill_label_refusal(c.label), c.refusal) << c.label;
}

TEST_F(SkillLabelEdit, RewritesOnlyTheFrontMatterAndKeepsKeyOrder) {
  struct Case {
    const char* what;
    std::string document;
    std::string label;
    std::string keys;
  };
  // The expected keys state where the label belongs: in a new metadata mapping after the other
  // keys, in the place of the old label, or after the keys that metadata already has.
  const Case cases[] = {
      {"no metadata: a mapping with only the label goes last",
       "---\nname: demo\ndescription: d\nversion: '1.0'\n---\nbody\n", "演示",
       "name description version metadata(label;) "},
      {"an existing label is replaced where it stands",
       "---\nname: demo\nmetadata:\n  label: old\n  displayI18n:\n    en-US:\n      name: Demo\ndescription: "
       "d\n---\nb\n",
       "新名", "name metadata(label;displayI18n;) description "},
      {"metadata without a label gains it at its end",
       "---\nname: demo\ndescription: d\nmetadata: {displayI18n: {}}\n---\nb\n", "x",
       "name description metadata(displayI18n;label;) "},
  };
  for (const auto& c : cases) {
    auto out = relabel_skill_document(c.document, c.label);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message();
    EXPECT_EQ(key_order(*out), c.keys) << c.what << "\n" << *out;
    auto parsed = plugin::skill::parse_skill_frontmatter(*out);
    ASSERT_TRUE(parsed) << c.what;
    // Reading the label through the real parser shows that the new text is valid front matter and
    // not just similar to it.
    EXPECT_EQ(parsed->frontmatter.metadata.label, c.label) << c.what;
    EXPECT_EQ(parsed->body, plugin::skill::parse_skill_frontmatter(c.document)->body) << c.what;
  }
}

TEST_F(SkillLabelEdit, ValuesKeepTheirTypesAndLabelsThatLookTypedStayStrings) {
  // The quoted version would turn into a number if the rewrite lost its quotes, and the
  // description holds an escaped line feed and a colon that need quoting.
  const std::string doc =
      "---\nname: demo\ndescription: \"multi\\nline: yes\"\nversion: \"2.0\"\nuser-invocable: false\n"
      "# a comment\nallowed-tools: [Read, Write]\n---\nbody\n";
  // Written bare, these labels would be read as a boolean, a null, a number, a mapping or a
  // comment, or would lose their own quotes. The writer has to quote them where YAML requires it.
  for (const std::string label : {"true", "null", "1.5", "0x1F", "~", "a: b", "'q'", "#tag", "-dash"}) {
    auto out = relabel_skill_document(doc, label);
    ASSERT_TRUE(out) << label << ": " << out.error().message();
    auto parsed = plugin::skill::parse_skill_frontmatter(*out);
    ASSERT_TRUE(parsed) << *out;
    EXPECT_EQ(parsed->frontmatter.metadata.label, label) << *out;
    EXPECT_EQ(parsed->frontmatter.description, "multi\nline: yes");
    EXPECT_EQ(parsed->frontmatter.version, "2.0") << *out;
    EXPECT_FALSE(parsed->frontmatter.user_invocable);
    EXPECT_EQ(parsed->frontmatter.allowed_tools, (std::vector<std::string>{"Read", "Write"}));
    // The document is parsed and written anew, and comments are not part of the parsed values, so
    // they disappear.
    EXPECT_EQ(out->find("# a comment"), std::string::npos) << "front matter comments are not kept";
  }
}

TEST_F(SkillLabelEdit, RefusalsOfTheDocumentChangeNothing) {
  struct Case {
    std::string document;
    std::string message_start;
  };
  // A metadata key without a value is null and has its own message, while a list is reported as a
  // format error. The third document lacks a description, and the fourth has no front matter at
  // all.
  const Case cases[] = {
      {"---\nname: demo\ndescription: d\nmetadata:\n---\nb\n", "SKILL.md metadata 必须是对象"},
      {"---\nname: demo\ndescription: d\nmetadata: [a]\n---\nb\n", "SKILL.md 格式无效："},
      {"---\nname: demo\n---\nb\n", "SKILL.md 格式无效："},
      {"no front matter\n", "SKILL.md 格式无效：SKILL.md missing YAML frontmatter"},
  };
  for (const auto& c : cases) {
    auto out = relabel_skill_document(c.document, "x");
    ASSERT_FALSE(out) << c.document;
    EXPECT_TRUE(out.error().message().starts_with(c.message_start)) << out.error().message();
  }
}

TEST_F(SkillLabelEdit, CrlfAndByteOrderMarkSurviveAndPythonReadsTheLabel) {
  // The body has a fence line of its own and a line that ends in dashes. Just the first closing
  // fence may end the front matter, or part of the body would be parsed as YAML.
  const std::string body = "# Title\r\n---\r\nkeep: this\r\n\r\ntext ---\r\n";
  const std::string original = "\xEF\xBB\xBF---\r\nname: demo\r\ndescription: 演示\r\n---\r\n" + body;
  skill("demo", original);
  auto renamed = rename_custom_skill(skills_, "demo", "演示技能");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(*renamed, "演示技能");
  const std::string now = read_text_file(skills_ / "demo" / "SKILL.md");
  EXPECT_TRUE(now.starts_with("\xEF\xBB\xBF---\r\n"));
  // Finds the closing fence together with the line endings around it, seven bytes, so the body
  // starts at close + 7. The YAML starts at 8, after three bytes of byte order mark and five of
  // opening fence.
  const std::size_t close = now.find("\r\n---\r\n", 5);
  ASSERT_NE(close, std::string::npos);
  const std::string yaml = now.substr(8, close - 8);
  // Lines added for the label must end like the old ones, so each line feed needs a carriage
  // return before it.
  for (std::size_t i = 0; i < yaml.size(); ++i) {
    if (yaml[i] == '\n') {
      ASSERT_TRUE(i > 0 && yaml[i - 1] == '\r') << "bare line feed in the front matter";
    }
  }
  write_text_file(temp_.path() / "body.orig", body);
  write_text_file(temp_.path() / "body.now", now.substr(close + 7));
  // cmp compares byte by byte, and the word is printed only if it finds no difference.
  EXPECT_EQ(command_output("cmp '" + (temp_.path() / "body.orig").string() + "' '" +
                           (temp_.path() / "body.now").string() + "' && echo same"),
            "same\n");
  // A second YAML reader confirms the label independently. The utf-8-sig codec drops the byte
  // order mark, and splitting at most twice leaves the dashes in the body alone.
  const std::string script =
      "import sys, yaml\n"
      "t = open(sys.argv[1], encoding='utf-8-sig').read()\n"
      "fm = t.split('---', 2)[1]\n"
      "d = yaml.safe_load(fm)\n"
      "sys.stdout.write(d['metadata']['label'] + '|' + d['name'] + '|' + d['description'])\n";
  write_text_file(temp_.path() / "read.py", script);
  EXPECT_EQ(command_output("python3 '" + (temp_.path() / "read.py").string() + "' '" +
                           (skills_ / "demo" / "SKILL.md").string() + "'"),
            "演示技能|demo|演示");
}

TEST_F(SkillLabelEdit, IdsFoldersAndFilesThatAreNotTheUsersOwnAreRefused) {
  const std::string good = "---\nname: demo\ndescription: d\n---\nb\n";
  skill("demo", good);
  skill("real", good);
  // The link leads to a valid skill in the same folder and is still reported as not found, so a
  // rename cannot change a skill through another name.
  fs::create_directory_symlink(skills_ / "real", skills_ / "linked");
  fs::create_directories(skills_ / "filelink");
  // Here the folder is real but its SKILL.md is a link, which counts as a missing file.
  fs::create_symlink(skills_ / "real" / "SKILL.md", skills_ / "filelink" / "SKILL.md");
  fs::create_directories(skills_ / "nofile");
  struct Case {
    std::string id;
    std::string label;
    std::string message;
  };
  // The rows follow the checks from the id to the label, the folder and the file. The demo row has
  // a usable skill, so its refusal comes from the label alone.
  const Case cases[] = {
      {"..", "x", "无效的技能 ID"},
      {"a/b", "x", "无效的技能 ID"},
      {"C:x", "x", "无效的技能 ID"},
      {"_hidden", "x", "无效的技能 ID"},
      {"demo", "with space", "技能名称前后不能有空格，中间也不能有空格"},
      {"missing", "x", "未找到技能：missing"},
      {"linked", "x", "未找到技能：linked"},
      {"filelink", "x", "技能缺少 SKILL.md：filelink"},
      {"nofile", "x", "技能缺少 SKILL.md：nofile"},
  };
  for (const auto& c : cases) {
    auto out = rename_custom_skill(skills_, c.id, c.label);
    ASSERT_FALSE(out) << c.id;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The linked cases both point at the skill real, so its unchanged text shows that nothing was
  // written through a link.
  EXPECT_EQ(read_text_file(skills_ / "demo" / "SKILL.md"), good);
  EXPECT_EQ(read_text_file(skills_ / "real" / "SKILL.md"), good);
}

}  // namespace
}  // namespace tarvo::server::skills
