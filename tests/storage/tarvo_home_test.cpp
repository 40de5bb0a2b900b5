#include "storage/tarvo_home.h"

#include <gtest/gtest.h>

#include "storage/storage_test_env.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class DataHome : public test::StorageTest {};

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
    ScopedEnv env("TARVO_HOME", c.tarvo_home);
    auto home = try_data_home_dir();
    ASSERT_TRUE(home);
    fs::path expected = c.expected == "<profile>" ? profile_ / ".vostrand" : fs::path(c.expected);
    EXPECT_EQ(home->native(), expected.native()) << c.expected;
    EXPECT_EQ(data_home_dir().native(), expected.native());
  }
}

TEST_F(DataHome, FirstRegistrationWins) {
  // The only test in this program that registers: the slot is process-wide.
  EXPECT_EQ(registered_data_home_dir(), fs::path("."));
  register_data_home_dir(base_ / "first");
  register_data_home_dir(base_ / "second");
  EXPECT_EQ(registered_data_home_dir(), base_ / "first");
}

TEST_F(DataHome, EnsureCreatesTheGlobalFoldersAndDropsBrandSnapshots) {
  write(home_ / "users" / "t_1__u_2" / "brand.json", "{}");
  write(home_ / "users" / "t_1__u_2" / "keep.json", "{}");
  fs::create_directories(home_ / "users" / "t_3__u_4");  // no brand.json: silent
  write(home_ / "users" / "brand.json", "loose file");   // a file in users is left alone
  write(base_ / "elsewhere" / "brand.json", "{}");
  fs::create_directory_symlink(base_ / "elsewhere", home_ / "users" / "t_5__u_6");

  ASSERT_TRUE(ensure_data_home(home_));
  EXPECT_TRUE(fs::is_directory(home_ / "global"));
  EXPECT_TRUE(fs::is_directory(home_ / "global" / "auth"));
  EXPECT_TRUE(fs::is_directory(home_ / "users"));
  EXPECT_FALSE(fs::exists(home_ / "users" / "t_1__u_2" / "brand.json"));
  EXPECT_TRUE(fs::exists(home_ / "users" / "t_1__u_2" / "keep.json"));
  EXPECT_TRUE(fs::exists(home_ / "users" / "brand.json"));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "brand.json")) << "followed a link";
  EXPECT_TRUE(logs_.empty());
}

TEST_F(DataHome, EnsureOnAFreshHomeAndItsFailures) {
  fs::path fresh = base_ / "fresh" / "nested";
  ASSERT_TRUE(ensure_data_home(fresh));
  EXPECT_TRUE(fs::is_directory(fresh / "global" / "auth"));
  EXPECT_TRUE(fs::is_directory(fresh / "users"));

  write(base_ / "blocked" / "global", "a file where a folder belongs");
  EXPECT_FALSE(ensure_data_home(base_ / "blocked"));
  write(base_ / "blocked2" / "users", "file");
  EXPECT_FALSE(ensure_data_home(base_ / "blocked2"));
}

TEST_F(DataHome, BrandSnapshotThatCannotBeRemovedIsLoggedAndSkipped) {
  // A folder named brand.json cannot be removed as a file.
  fs::create_directories(home_ / "users" / "t_1__u_1" / "brand.json" / "inner");
  write(home_ / "users" / "t_2__u_2" / "brand.json", "{}");
  ASSERT_TRUE(ensure_data_home(home_));
  auto lines = messages_with("[storage] failed to remove legacy brand snapshot ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("t_1__u_1"), std::string::npos);
  EXPECT_EQ(logs_[0].target, "app_lib::storage::tarvo_home");
  EXPECT_EQ(logs_[0].level, interim::Level::Warn);
  EXPECT_FALSE(fs::exists(home_ / "users" / "t_2__u_2" / "brand.json"));
}

TEST_F(DataHome, GlobalAuthDir) { EXPECT_EQ(global_auth_dir(fs::path("/d")), fs::path("/d/global/auth")); }

TEST_F(DataHome, AgentsSkillsDirComparesByComponents) {
  const fs::path skills = profile_ / ".agents" / "skills";
  struct Case {
    fs::path folder;
    bool matches;
  };
  const Case cases[] = {
      {home_, true},
      {home_ / "a" / "b", true},
      {fs::path(home_.string() + "/"), true},
      {fs::path(home_.string() + "-sibling"), false},  // shares the name's prefix only
      {fs::path(home_.string() + "x") / "y", false},
      {base_, false},
  };
  for (const Case& c : cases) {
    auto got = home_agents_skills_dir(c.folder);
    EXPECT_EQ(got.has_value(), c.matches) << c.folder;
    if (got) {
      EXPECT_EQ(*got, skills);
    }
  }
  ScopedEnv unset("TARVO_HOME", std::nullopt);
  EXPECT_TRUE(home_agents_skills_dir(profile_ / ".vostrand" / "x").has_value());
  EXPECT_FALSE(home_agents_skills_dir(home_).has_value());
}

}  // namespace
}  // namespace tarvo::storage
