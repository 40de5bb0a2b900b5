#include "plugin/skill/substitution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/skill/shell_words.h"
#include "support/test_home.h"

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
  EXPECT_EQ(split_skill_arguments("it's\u3000ok"), (std::vector<std::string>{"it's", "ok"}));
}

class FakeResolver final : public SkillRuntimeResolver {
 public:
  explicit FakeResolver(Result<ManagedRuntimeFolders> answer) : answer_(std::move(answer)) {}
  Result<ManagedRuntimeFolders> resolve_managed_runtimes() const override { return answer_; }

 private:
  Result<ManagedRuntimeFolders> answer_;
};

TEST(SkillSubstitution, CommandEnvironment) {
  const ManagedRuntimeFolders folders{{"/rt/node/bin", "/rt/python/bin", "/rt/uv"},
                                      "/rt/node/lib/node_modules"};
  const SkillCommandEnv expected_tail = {{"NODE_PATH", "/rt/node/lib/node_modules"},
                                         {"npm_config_prefix", "/rt/node"},
                                         {"npm_config_cache", "/rt/node/.npm-cache"}};
  auto env = build_skill_command_env(folders, "/usr/bin:/rt/node/bin/:/bin:/usr/bin");
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{
                        "PATH", "/rt/node/bin:/rt/python/bin:/rt/uv:/usr/bin:/bin"}));
  EXPECT_EQ(SkillCommandEnv(env.begin() + 1, env.end()), expected_tail);

  auto other = build_skill_command_env({{"/n/bin"}, "/n/node_modules"}, std::nullopt);
  EXPECT_EQ(other[0].second, "/n/bin");
  EXPECT_EQ(other[2].second, "/n");
  EXPECT_EQ(other[3].second, "/n/.npm-cache");

  const std::string missing = "runtime dependency node is missing: /rt/node/bin/node";
  auto failed = skill_command_env(FakeResolver(fail(missing)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), missing);

  {
    tarvo::testing::ScopedEnv no_path("PATH", nullptr);
    auto alone = skill_command_env(FakeResolver(folders));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->at(0).second, "/rt/node/bin:/rt/python/bin:/rt/uv");
  }
  tarvo::testing::ScopedEnv with_path("PATH", "/usr/bin");
  auto joined = skill_command_env(FakeResolver(folders));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->at(0).second, "/rt/node/bin:/rt/python/bin:/rt/uv:/usr/bin");
}

}  // namespace
}  // namespace tarvo::plugin::skill
