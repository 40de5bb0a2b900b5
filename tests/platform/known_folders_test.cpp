/*
 * Checks how the profile folder, the local data folder and single variables are read from the
 * environment. Each test walks a table of cases, and a ScopedEnv built inside the loop holds the
 * variable for that one case, with nullopt standing for unset.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using tarvo::testing::ScopedEnv;
using Platform = tarvo::testing::FreshHomeTest;

// Copied into a string because getpwuid returns storage that a later call may overwrite. With no
// entry or no folder in it the result is empty, and the cases then want an empty path.
std::string password_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST_F(Platform, ProfileFolderIsHomeElseThePasswordEntry) {
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/someone", "/srv/someone"},
      {std::nullopt, password_home()},
      {"", password_home()},
      {"/srv/\xff", password_home()},  // not text: as if unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(user_profile_dir(), std::filesystem::path(c.want));
  }
}

TEST_F(Platform, LocalAppDataIsXdgDataHomeElseUnderTheProfile) {
  // Fixed for the whole table, so both fallback cases have a known result: /srv/someone plus
  // /.local/share.
  ScopedEnv home("HOME", "/srv/someone");
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  };
  const Case cases[] = {
      {"/data/xdg", "/data/xdg"},
      {std::nullopt, "/srv/someone/.local/share"},
      {"", "/srv/someone/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(local_app_data_dir(), std::filesystem::path(c.want));
  }
}

TEST_F(Platform, EnvironmentValuesAreGivenOnlyAsValidUtf8) {
  struct Case {
    std::optional<std::string> value;
    // An empty value comes back as an empty string, while nullopt covers both unset and not valid
    // UTF-8.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"bad\xff", std::nullopt},
      {"\xc0\x80", std::nullopt},      // overlong NUL
      {"\xed\xa0\x80", std::nullopt},  // surrogate
      {"cut\xe4\xb8", std::nullopt},   // truncated sequence
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv var("TARVO_TEST_VALUE", c.value);
    EXPECT_EQ(env_var("TARVO_TEST_VALUE"), c.want);
  }
}

}  // namespace
}  // namespace tarvo::platform
