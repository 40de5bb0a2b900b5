/*
 * Checks the naming rules for teams, the default name built from an id, and the functions that set
 * or clear `activeTeamName` in a directory's conv.json. The name tests are plain calls on strings.
 * The file tests each take a fresh temporary directory, write raw bytes, call the function and
 * compare the whole file, so key order, indentation and the lack of a final newline are all
 * pinned. The lock passed to those functions is shared by the calls of one test, and a poisoned
 * lock must stop a write.
 */
#include "runtime/tools/builtin/team/team_names.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

// A file that can't be opened reads as an empty string, so tests about a missing file check its
// existence instead. Binary mode keeps newlines untranslated for the byte comparisons.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the code under test opens it. Earlier content is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TeamNames, AcceptsValidNames) {
  // These sit just inside the limits: 64 characters is the longest length allowed, COM0 and COM10
  // pass although COM1 is reserved, and "-a-" passes because one character isn't a dash.
  for (const std::string& name : std::vector<std::string>{"a", "team-1", "Research_Team", std::string(64, 'x'), "-a-", "_", "7", "COM0",
                                 "COM10", "LPT", "CONSOLE", "con1"}) {
    auto error = validate_team_name(name);
    EXPECT_FALSE(error) << name << ": " << error->message();
  }
}

TEST(TeamNames, RejectsInTheRuleOrder) {
  struct Case {
    std::string name;
    std::string message;
  };
  std::string chinese;
  // This is only 30 characters, so the reported 90 also shows that length is counted in bytes.
  for (int i = 0; i < 30; ++i) chinese += "\xE5\x9B\xA2";  // 90 bytes: the length rule comes first
  // The rules run as empty, length, pattern, reserved, then degenerate, and the first one broken
  // gives the message. Reserved names match without regard to case, yet the message quotes the
  // name as it was typed.
  const Case cases[] = {
      {"", "team_name must not be empty"},
      {std::string(65, 'a'), "team_name length 65 exceeds max 64"},
      {chinese, "team_name length 90 exceeds max 64"},
      {"my team", "team_name must match ^[a-zA-Z0-9_-]+$"},
      {"a.b", "team_name must match ^[a-zA-Z0-9_-]+$"},
      {"\xE5\x9B\xA2", "team_name must match ^[a-zA-Z0-9_-]+$"},
      {"con", "team_name `con` is a Windows reserved name"},
      {"Con", "team_name `Con` is a Windows reserved name"},
      {"nul", "team_name `nul` is a Windows reserved name"},
      {"COM1", "team_name `COM1` is a Windows reserved name"},
      {"lpt9", "team_name `lpt9` is a Windows reserved name"},
      {"-", "team_name `-` is degenerate (all dashes / dots)"},
      {"---", "team_name `---` is degenerate (all dashes / dots)"},
  };
  for (const Case& c : cases) {
    auto error = validate_team_name(c.name);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->message(), c.message);
  }
  EXPECT_EQ(validate_team_name(std::string(65, 'a'))->length, 65u);
}

TEST(TeamNames, DefaultNameTakesEightCharacters) {
  // At most eight characters of the id are kept and shorter ids aren't padded, so "abc" gives
  // "team-abc".
  EXPECT_EQ(default_team_name("3f2a9c1e-7b4d-4e2a-9f00-123456789abc"), "team-3f2a9c1e");
  EXPECT_EQ(default_team_name("abc"), "team-abc");
  EXPECT_EQ(default_team_name(""), "team-");
}

TEST(TeamNames, ActiveTeamRewritesConvJsonSortedAndIndented) {
  tarvo::testing::TempDir dir;
  const auto conv = dir.path() / "conv.json";
  write_all(conv, R"({"title":"T","id":"c1"})");
  async::PoisonMutex<std::monostate> writer;
  ASSERT_TRUE(update_conv_active_team(dir.path(), std::string("alpha"), &writer));
  EXPECT_EQ(read_all(conv), "{\n  \"activeTeamName\": \"alpha\",\n  \"id\": \"c1\",\n  \"title\": \"T\"\n}");
  // Clearing writes an explicit null; the key stays in the file.
  ASSERT_TRUE(update_conv_active_team(dir.path(), std::nullopt, &writer));
  EXPECT_EQ(read_all(conv), "{\n  \"activeTeamName\": null,\n  \"id\": \"c1\",\n  \"title\": \"T\"\n}");
}

TEST(TeamNames, ActiveTeamNeverCreatesAndLeavesUnparsableFilesAlone) {
  tarvo::testing::TempDir dir;
  // A missing conv.json counts as success and stays missing. The lock argument is left out here,
  // so it is optional.
  ASSERT_TRUE(update_conv_active_team(dir.path(), std::string("alpha")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "conv.json"));

  const std::string broken = "{\"title\": ";
  write_all(dir.path() / "conv.json", broken);
  EXPECT_FALSE(update_conv_active_team(dir.path(), std::string("alpha")));
  EXPECT_EQ(read_all(dir.path() / "conv.json"), broken);

  // Valid JSON that isn't an object has nowhere to put the key: the call succeeds and adds
  // nothing, but still rewrites the file in indented form.
  write_all(dir.path() / "conv.json", "[1,2]");
  ASSERT_TRUE(update_conv_active_team(dir.path(), std::string("alpha")));
  EXPECT_EQ(read_all(dir.path() / "conv.json"), "[\n  1,\n  2\n]");
}

TEST(TeamNames, ActiveTeamFailsOnAPoisonedStoreLockWithoutWriting) {
  tarvo::testing::TempDir dir;
  write_all(dir.path() / "conv.json", R"({"id":"c1"})");
  async::PoisonMutex<std::monostate> writer;
  {
    // The inner block releases the guard before the update needs the same lock; the poison
    // outlasts it.
    auto guard = writer.lock();
    ASSERT_TRUE(guard);
    guard.value().poison();
  }
  EXPECT_FALSE(update_conv_active_team(dir.path(), std::string("alpha"), &writer));
  EXPECT_EQ(read_all(dir.path() / "conv.json"), R"({"id":"c1"})");
}

TEST(TeamNames, ClearingOnlyWhileTheFileNamesTheTeam) {
  tarvo::testing::TempDir dir;
  const auto conv = dir.path() / "conv.json";
  async::PoisonMutex<std::monostate> writer;
  ASSERT_TRUE(clear_conv_active_team_if(dir.path(), "alpha", &writer));
  EXPECT_FALSE(std::filesystem::exists(conv));

  struct Case {
    const char* before;
    const char* after;
  };
  // Only an exact, case-sensitive match is rewritten. The other rows must keep their compact
  // bytes, which shows that no write took place. The truncated last row still counts as success,
  // whereas update_conv_active_team fails on unparsable text.
  const Case cases[] = {
      {R"({"activeTeamName":"alpha","id":"c1"})", "{\n  \"activeTeamName\": null,\n  \"id\": \"c1\"\n}"},
      {R"({"activeTeamName":"beta","id":"c1"})", R"({"activeTeamName":"beta","id":"c1"})"},
      {R"({"activeTeamName":"Alpha","id":"c1"})", R"({"activeTeamName":"Alpha","id":"c1"})"},
      {R"({"activeTeamName":null,"id":"c1"})", R"({"activeTeamName":null,"id":"c1"})"},
      {R"({"id":"c1"})", R"({"id":"c1"})"},
      {R"({"activeTeamName":"alpha",)", R"({"activeTeamName":"alpha",)"},
  };
  for (const Case& c : cases) {
    write_all(conv, c.before);
    ASSERT_TRUE(clear_conv_active_team_if(dir.path(), "alpha", &writer)) << c.before;
    EXPECT_EQ(read_all(conv), c.after) << c.before;
  }
  write_all(conv, R"({"activeTeamName":"alpha"})");
  // The file names the team, so without the poison this call would have cleared it.
  writer.poison();
  EXPECT_FALSE(clear_conv_active_team_if(dir.path(), "alpha", &writer));
  EXPECT_EQ(read_all(conv), R"({"activeTeamName":"alpha"})");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
