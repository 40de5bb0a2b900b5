#include "desktop_host/desktop_setup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::desktop {
namespace {

namespace fs = std::filesystem;

using DesktopSetup = tarvo::testing::FreshHomeTest;

TEST_F(DesktopSetup, HookCreatesTheDataFoldersAndTheRuntimesFolderUnderXdgDataHome) {
  tarvo::testing::ScopedEnv xdg("XDG_DATA_HOME", (home() / "xdg").string());
  EXPECT_TRUE(desktop_setup_hook(tarvo_home()));
  EXPECT_TRUE(fs::is_directory(home() / "xdg" / "vostrand-runtimes"));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "crypto"));
}

}  // namespace
}  // namespace tarvo::desktop
