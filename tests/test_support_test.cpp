/*
 * Tests the test support code itself: the profile folders, read back through the environment, and
 * the child process runner with its pipes, exit status and time limit. The first test clears the
 * process's folders before it lists them, then nests a scoped home to see the outer one restored.
 */
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_home.h"

namespace tarvo::testing {
namespace {

// An unset variable comes back as an empty path, as a path cannot be built from a null pointer.
std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(TestSupport, EveryTestProcessHasItsOwnEmptyHomeAndDataHome) {
  FreshHome fresh;  // emptied again when earlier tests of this process used them
  auto home = env_path("HOME");
  auto data = env_path("TARVO_HOME");
  ASSERT_FALSE(home.empty());
  ASSERT_FALSE(data.empty());
  EXPECT_NE(home, data);
  EXPECT_TRUE(std::filesystem::is_directory(home));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(list_dir(home).empty());
  EXPECT_TRUE(list_dir(data).empty());
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(home, std::filesystem::path(entry->pw_dir));
  EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);

  std::filesystem::path outer_home = home;
  {
    ScopedTestHome inner;
    EXPECT_EQ(env_path("HOME"), inner.home());
    EXPECT_NE(inner.home(), outer_home);
  }
  EXPECT_EQ(env_path("HOME"), outer_home) << "the previous profile comes back";
}

TEST(TestSupport, ChildRunsWithPipesExitStatusAndTimeLimit) {
  // Large input and output at once must not deadlock.
  std::string big(3 << 20, 'q');
  ChildRun echo;
  echo.args = {"-c", "cat; echo done >&2; exit 3"};
  echo.stdin_data = big;
  // 3 << 20 is 3,145,728 bytes, more than a Linux pipe holds by default, so cat blocks on its
  // output unless the runner reads while it still writes.
  auto r = run_child("/bin/sh", echo);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.timed_out);

  ChildRun env;
  env.args = {"-c", "printf '%s|%s' \"$ADDED\" \"${HOME-unset}\""};
  env.env["ADDED"] = "a b";
  env.env["HOME"] = std::nullopt;
  EXPECT_EQ(run_child("/bin/sh", env).out, "a b|unset");

  ChildRun slow;
  // With exec, sleep takes the shell's place, so the kill reaches it directly and no grandchild
  // holds the pipes open.
  slow.args = {"-c", "exec sleep 30"};
  slow.timeout = std::chrono::milliseconds(300);
  auto s = run_child("/bin/sh", slow);
  EXPECT_TRUE(s.timed_out);
  EXPECT_EQ(s.signal, SIGKILL);
  EXPECT_EQ(s.exit_code, std::nullopt);
}

}  // namespace
}  // namespace tarvo::testing
