/*
 * Checks the clean-up of traces left by an older installer and the upkeep of the user's desktop
 * launcher. Tables of rows test how an uninstall command is read and which registrations count as
 * legacy. The full migration then runs on a temporary folder with a fake registry, and its report
 * is compared with the files it leaves. What matters throughout is when the report speaks up: on a
 * change or an error, and not when everything was already right.
 */
#include "desktop_host/installer_migration.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::desktop_host {
namespace {

namespace fs = std::filesystem;

TEST(InstallerMigration, UninstallStringRows) {
  struct Row {
    const char* command;
    std::optional<std::string> uninstaller;
  };
  // A quoted path ends at its closing quote and may hold spaces; an unquoted one loses its leading
  // spaces and its "/S" argument. A quote that is not closed, or a blank command, gives no path.
  const Row rows[] = {
      {"\"C:\\Program Files\\Tarvo\\uninstall.exe\" /S", "C:\\Program Files\\Tarvo\\uninstall.exe"},
      {"  C:\\Tarvo\\Uninstall.exe /S", "C:\\Tarvo\\Uninstall.exe"},
      {"C:\\x\\uninst.exe /S", "C:\\x\\uninst.exe"},
      {"\"C:\\unclosed\\uninstall.exe /S", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(uninstaller_from_command(r.command), r.uninstaller) << r.command;
  struct Reg {
    LegacyRegistration reg;
    bool recognised;
  };
  // The display name is compared without regard to case but as a whole, so "Tarvo Beta" is another
  // product. A fitting name is not enough either: the MsiExec command names no uninstaller file.
  const Reg regs[] = {
      {{"TARVO", "C:\\Tarvo\\uninstall.exe"}, true},
      {{"Tarvo", "MsiExec.exe /X{1234}"}, false},
      {{"Tarvo Beta", "C:\\Tarvo\\uninstall.exe"}, false},
  };
  for (const auto& r : regs) EXPECT_EQ(is_legacy_registration(r.reg), r.recognised) << r.reg.display_name;
}

// A registry holding one registration whose removals can be made to fail.
struct FakeRegistry final : InstallerRegistry {
  std::optional<LegacyRegistration> reg;
  bool fail_remove = false;
  bool removed = false;
  Result<std::optional<LegacyRegistration>> read_registration() override { return reg; }
  Status remove_registration() override {
    // Stands for a registry that refuses the change; the text must come back in the report behind
    // the name of the step.
    if (fail_remove) return fail("access denied");
    removed = true;
    return {};
  }
  Result<bool> remove_manufacturer_key() override { return true; }
};

TEST(InstallerMigration, ReportOrSilenceRows) {
  tarvo::testing::TempDir dir;
  const fs::path exe = dir.path() / "bin" / "tarvo";
  const fs::path launcher = dir.path() / "apps" / "tarvo.desktop";
  fs::create_directories(exe.parent_path());
  // One starting state and what the migration should say about it. An empty `field` means that no
  // change is expected.
  struct Row {
    const char* name;
    std::optional<LegacyRegistration> reg;
    bool uninstaller_beside;
    std::optional<std::string> launcher_before;  // none: no launcher
    bool reports;
    const char* field;  // the change expected, or the error's step
  };
  const fs::path other = dir.path() / "old" / "tarvo";
  const Row rows[] = {
      {"correct launcher, nothing else", std::nullopt, false, launcher_text(exe), false, ""},
      {"no launcher", std::nullopt, false, std::nullopt, true, "userShortcutCreated"},
      {"launcher of another copy", std::nullopt, false, launcher_text(other), true, "userShortcutRepaired"},
      {"uninstaller beside the program", std::nullopt, true, launcher_text(exe), true,
       "legacyUninstallerRemoved"},
      {"msiexec registration", LegacyRegistration{"Tarvo", "MsiExec.exe /X{1}"}, false, launcher_text(exe),
       false, ""},
      {"registration with uninst.exe", LegacyRegistration{"tarvo", "C:\\x\\uninst.exe /S"}, false,
       launcher_text(exe), true, "legacyRegistrationRemoved"},
  };
  // Rows share the folder, so the launcher is cleared first. The uninstaller needs no clearing, as
  // each row ends by checking that it is gone.
  for (const auto& r : rows) {
    fs::remove_all(launcher.parent_path());
    // Without a launcher its folder is missing too, so the migration has to create both.
    if (r.launcher_before) {
      fs::create_directories(launcher.parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // migration reads it.
      std::ofstream(launcher) << *r.launcher_before;
    }
    if (r.uninstaller_beside) std::ofstream(exe.parent_path() / "uninstall.exe") << "x";
    FakeRegistry registry;
    registry.reg = r.reg;
    const auto report = run_installer_migration({exe, &registry, std::nullopt, launcher});
    EXPECT_EQ(report.worth_reporting(), r.reports) << r.name;
    EXPECT_TRUE(report.errors.empty()) << r.name;
    // Tests the first character, so rows with an empty field skip the lookup.
    if (*r.field) {
      EXPECT_EQ(report.to_json()[r.field], true) << r.name;
    }
    EXPECT_FALSE(fs::exists(exe.parent_path() / "uninstall.exe")) << r.name;
    std::ifstream in(launcher);
    std::stringstream s;
    s << in.rdbuf();
    // The end state is the same for all rows: the launcher points at this program, whether it was
    // right, missing or aimed at another copy.
    EXPECT_EQ(launcher_target(s.str()), exe.string()) << r.name;
    EXPECT_NE(s.str().find("MimeType=x-scheme-handler/tarvo;"), std::string::npos) << r.name;
  }
}

TEST(InstallerMigration, ErrorsCarryTheirStep) {
  tarvo::testing::TempDir dir;
  FakeRegistry registry;
  registry.reg = LegacyRegistration{"Tarvo", "\"C:\\T\\uninstall.exe\""};
  registry.fail_remove = true;
  // Two things go wrong in one run: the registry refuses the removal, and no launcher path is
  // given.
  auto report = run_installer_migration({dir.path() / "tarvo", &registry, std::nullopt, std::nullopt});
  // One failed step does not stop the next, and the errors stand in the order listed here.
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0], "remove_legacy_registration:access denied");
  EXPECT_EQ(report.errors[1], "resolve_user_desktop:not_found");
  EXPECT_TRUE(report.worth_reporting());
  // The manufacturer key is still removed although removing the registration failed.
  EXPECT_TRUE(report.legacy_manufacturer_key_removed);
  EXPECT_FALSE(report.to_json()["skippedDebugBuild"].get<bool>());
  // The registry still refuses and the launcher path is still absent, yet one error is reported:
  // without the program's own path the migration stops before those steps.
  report = run_installer_migration({fail("no proc"), &registry, std::nullopt, std::nullopt});
  ASSERT_EQ(report.errors.size(), 1u);
  // rfind with position 0 matches at the start alone, so this checks the step's prefix and leaves
  // the rest of the text open.
  EXPECT_EQ(report.errors[0].rfind("resolve_current_exe:", 0), 0u);
}

}  // namespace
}  // namespace tarvo::desktop_host
