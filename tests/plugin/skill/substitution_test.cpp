/*
 * Runs short skill bodies through the substitution and short texts through the shell word
 * splitter, comparing whole results. The first table varies body, arguments and names over a fixed
 * folder and session id. The splitter also has its own table, because quoting decides which word a
 * numbered placeholder receives.
 */
#include "plugin/skill/substitution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/skill/shell_words.h"

namespace tarvo::plugin::skill {
namespace {

std::string run(const std::string& body, const std::string& args, std::vector<std::string> names = {}) {
  return substitute_skill_body(body, {"/skills/pdf", "sess-1", args, std::move(names)});
}

TEST(SkillSubstitution, PlaceholdersInOrder) {
  struct Case {
    std::string body, args;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<std::string> twelve_names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "tenth"};
  // Brackets count from zero and $n from one: with "one two", $ARGUMENTS[1] and $2 both give two.
  // The ARGUMENTS trailer follows non-blank arguments unless the body uses a $ARGUMENTS form.
  // Inserted text is read again: $ARGUMENTS[0] yields "$2", which then becomes z.
  const Case cases[] = {
      {"Do it.", "a b", {}, "Do it.\n\nARGUMENTS: a b"},
      {"Do it.", "  \t", {}, "Do it."},
      {"[$ARGUMENTS]", "", {}, "[]"},
      {"$ARGUMENTS[1] $2 $3 $ARGUMENTS[5]", "one two", {}, "two two  "},
      {"$1 $2 $3", "one two", {}, "one two \n\nARGUMENTS: one two"},
      {"$10 $0", "x y", {}, "x0 $0\n\nARGUMENTS: x y"},
      {"$ARGUMENTS[9]", "1 2 3 4 5 6 7 8 9 10 11 12", {}, "1 2 3 4 5 6 7 8 9 10 11 12[9]"},
      {"$tenth", "1 2 3 4 5 6 7 8 9 10 11 12", twelve_names, "10\n\nARGUMENTS: 1 2 3 4 5 6 7 8 9 10 11 12"},
      {"$1|$2", "'a b' \"say \\\"hi\\\"\"", {}, "a b|say \"hi\"\n\nARGUMENTS: 'a b' \"say \\\"hi\\\"\""},
      {"$1|$2", "\"open x", {}, "\"open|x\n\nARGUMENTS: \"open x"},
      {"$file $filename", "x", {"file", "filename"}, "x xname\n\nARGUMENTS: x"},
      {"$file $filename", "", {"file", "filename"}, "$file $filename"},
      {"$ARGUMENTS[0]", "$2 z", {}, "z"},
      {"${TARVO_SKILL_DIR}/run ${TARVO_SESSION_ID}", "", {}, "/skills/pdf/run sess-1"},
      {"$1", "''", {}, "\n\nARGUMENTS: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " <- " + c.args);
    EXPECT_EQ(run(c.body, c.args, c.names), c.expected);
  }
}

TEST(SkillSubstitution, ShellWordRules) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // A hash opens a comment only at the start of a word, so a#y stays whole. Inside double quotes a
  // backslash before an ordinary letter is kept.
  const Case cases[] = {
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {"# all comment\nx a#y #z", {"x", "a#y"}},
      {"a\\ b c\\", {"a b", "c\\"}},
      {"a\\\nb", {"ab"}},
      {"\"\\a\\$\\\n\"", {"\\a$"}},
      {"x'' \"\"", {"x", ""}},
      {"'it''s'", {"its"}},
  };
  for (const auto& c : cases) {
    auto words = split_shell_words(c.text);
    ASSERT_TRUE(words) << c.text;
    EXPECT_EQ(*words, c.words) << c.text;
  }
  EXPECT_EQ(split_shell_words("'open").error().message(), "missing closing quote");
  EXPECT_EQ(split_shell_words("\"a\\").error().message(), "missing closing quote");
  // The apostrophe never closes, yet the arguments still split at whitespace, including the
  // ideographic space.
  EXPECT_EQ(split_skill_arguments("it's\u3000ok"), (std::vector<std::string>{"it's", "ok"}));
}

}  // namespace
}  // namespace tarvo::plugin::skill
