#include "storage/tarvo_home.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

class DataHome : public tarvo::testing::FreshHomeTest {
 protected:
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(DataHome, ResolutionFromTheEnvironment) {
  struct Case {
    std::optional<std::string> tarvo_home;
    std::string expected;  // "<profile>" stands for the profile default
  };
  const Case cases[] = {
      {std::string("some/relative"), "some/relative"},
      {std::string(""), ""},  // empty is the empty path, not the default
      {std::nullopt, "<profile>"},
      {std::string("bad\xff\xfe"), "<profile>"},  // not valid Unicode
  };
  for (const Case& c : cases) {
    auto dir = try_data_home_dir(c.tarvo_home);
    ASSERT_TRUE(dir);
    fs::path expected = c.expected == "<profile>" ? home() / ".vostrand" : fs::path(c.expected);
    EXPECT_EQ(dir->native(), expected.native()) << c.expected;
  }
  // This program's TARVO_HOME.
  EXPECT_EQ(try_data_home_dir().value(), tarvo_home());
  EXPECT_EQ(data_home_dir(), tarvo_home());
}

TEST_F(DataHome, FirstRegistrationWins) {
  // The only test in this program that registers: the slot is process-wide.
  EXPECT_EQ(registered_data_home_dir(), fs::path("."));
  register_data_home_dir(root() / "first");
  register_data_home_dir(root() / "second");
  EXPECT_EQ(registered_data_home_dir(), root() / "first");
}

TEST_F(DataHome, EnsureCreatesTheGlobalFoldersAndDropsBrandSnapshots) {
  write_text_file(tarvo_home() / "users" / "t_1__u_2" / "brand.json", "{}");
  write_text_file(tarvo_home() / "users" / "t_1__u_2" / "keep.json", "{}");
  fs::create_directories(tarvo_home() / "users" / "t_3__u_4");           // no brand.json: silent
  write_text_file(tarvo_home() / "users" / "brand.json", "loose file");  // a file in users is left alone
  write_text_file(root() / "elsewhere" / "brand.json", "{}");
  fs::create_directory_symlink(root() / "elsewhere", tarvo_home() / "users" / "t_5__u_6");

  ASSERT_TRUE(ensure_data_home(tarvo_home()));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "global"));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "global" / "auth"));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "users"));
  EXPECT_FALSE(fs::exists(tarvo_home() / "users" / "t_1__u_2" / "brand.json"));
  EXPECT_TRUE(fs::exists(tarvo_home() / "users" / "t_1__u_2" / "keep.json"));
  EXPECT_TRUE(fs::exists(tarvo_home() / "users" / "brand.json"));
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / "brand.json")) << "followed a link";
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(DataHome, EnsureOnAFreshHomeAndItsFailures) {
  fs::path fresh = root() / "fresh" / "nested";
  ASSERT_TRUE(ensure_data_home(fresh));
  EXPECT_TRUE(fs::is_directory(fresh / "global" / "auth"));
  EXPECT_TRUE(fs::is_directory(fresh / "users"));

  write_text_file(root() / "blocked" / "global", "a file where a folder belongs");
  EXPECT_FALSE(ensure_data_home(root() / "blocked"));
  write_text_file(root() / "blocked2" / "users", "file");
  EXPECT_FALSE(ensure_data_home(root() / "blocked2"));
}

// The data home and the folders that hold its logs and account files are the user's alone: a fresh home is
// made so, and one left open by an earlier version is closed at the next start (files already in it keep
// their modes; the closed folders are what keep others out).
class DataHomePrivate : public DataHome {};

TEST_F(DataHomePrivate, TheRootAndItsLogAndAccountFoldersAreClosedToOthers) {
  auto mode_of = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  const fs::path fresh = root() / "fresh";
  const fs::path open_home = root() / "open";
  fs::create_directories(open_home / "users" / "t_1__u_2");
  fs::create_directories(open_home / "logs");
  write_text_file(open_home / "logs" / "gate.log", "request");
  for (const fs::path& dir : {open_home, open_home / "users", open_home / "logs"})
    fs::permissions(dir, fs::perms(0755));
  for (const fs::path& home : {fresh, open_home}) {
    SCOPED_TRACE(home.string());
    ASSERT_TRUE(ensure_data_home(home));
    for (const char* dir : {"", "global", "global/auth", "users", "logs"})
      EXPECT_EQ(mode_of(dir[0] == '\0' ? home : home / dir), 0700u) << dir;
  }
  EXPECT_EQ(tarvo::testing::read_text_file(open_home / "logs" / "gate.log"), "request");
}

TEST_F(DataHome, BrandSnapshotThatCannotBeRemovedIsLoggedAndSkipped) {
  // A folder named brand.json cannot be removed as a file.
  fs::create_directories(tarvo_home() / "users" / "t_1__u_1" / "brand.json" / "inner");
  write_text_file(tarvo_home() / "users" / "t_2__u_2" / "brand.json", "{}");
  ASSERT_TRUE(ensure_data_home(tarvo_home()));
  auto lines = log_.messages_with("[storage] failed to remove legacy brand snapshot ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("t_1__u_1"), std::string::npos);
  EXPECT_EQ(log_.records()[0].target, "app_lib::storage::tarvo_home");
  EXPECT_EQ(log_.records()[0].level, logging::Level::warn);
  EXPECT_FALSE(fs::exists(tarvo_home() / "users" / "t_2__u_2" / "brand.json"));
}

// The saved login's folder is one that preparing the data home makes, inside that data home.
TEST_F(DataHome, GlobalAuthDir) {
  const fs::path data_home = root() / "data";
  const fs::path auth = global_auth_dir(data_home);
  EXPECT_FALSE(fs::exists(auth));
  ASSERT_TRUE(ensure_data_home(data_home));
  EXPECT_TRUE(fs::is_directory(auth));
  EXPECT_TRUE(path_starts_with(auth, data_home));
  EXPECT_EQ(auth, data_home / "global" / "auth");
}

TEST_F(DataHome, AgentsSkillsDirComparesByComponents) {
  const fs::path skills = home() / ".agents" / "skills";
  struct Case {
    fs::path folder;
    bool matches;
  };
  const Case cases[] = {
      {tarvo_home(), true},
      {tarvo_home() / "a" / "b", true},
      {fs::path(tarvo_home().string() + "/"), true},
      {fs::path(tarvo_home().string() + "-sibling"), false},  // shares the name's prefix only
      {fs::path(tarvo_home().string() + "x") / "y", false},
      {root(), false},
  };
  for (const Case& c : cases) {
    auto got = home_agents_skills_dir(c.folder);
    EXPECT_EQ(got.has_value(), c.matches) << c.folder;
    if (got) {
      EXPECT_EQ(*got, skills);
    }
  }
  // Without TARVO_HOME the data home is the profile's.
  EXPECT_TRUE(home_agents_skills_dir(home() / ".vostrand" / "x", std::nullopt).has_value());
  EXPECT_FALSE(home_agents_skills_dir(tarvo_home(), std::nullopt).has_value());
  // A value that is not UTF-8 still names the folder.
  const std::string raw = tarvo_home().string() + "\xff";
  EXPECT_TRUE(home_agents_skills_dir(fs::path(raw) / "x", raw).has_value());
}

}  // namespace
}  // namespace tarvo::storage
