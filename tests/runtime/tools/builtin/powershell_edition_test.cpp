#include "runtime/tools/builtin/powershell_edition.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell_fixture.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;

using platform::PowerShellEdition;
using platform::ResolvedPowerShell;

void make_program(const fs::path& path, bool executable = true) {
  tarvo::testing::write_text_file(path, "#!/bin/sh\nexit 0\n");
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ShellEdition, ResolutionOrder) {
  tarvo::testing::TempDir tmp;
  const fs::path both = tmp.path() / "both", desk = tmp.path() / "desk", plain = tmp.path() / "plain",
                 noexec = tmp.path() / "noexec", folder = tmp.path() / "folder";
  make_program(both / "pwsh");
  make_program(both / "powershell");
  make_program(desk / "powershell");
  make_program(noexec / "pwsh", false);
  fs::create_directories(folder / "pwsh");  // a folder of that name is no program
  fs::create_directories(plain);
  const fs::path standin = tmp.path() / "bin" / "tarvo-pwsh-standin";
  make_program(standin);

  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<fs::path> standin;
    std::optional<ResolvedPowerShell> expected;
  };
  const Case cases[] = {
      {"pwsh before powershell", plain.string() + ":" + both.string(), standin,
       ResolvedPowerShell{both / "pwsh", PowerShellEdition::Core}},
      {"powershell alone", desk.string(), standin,
       ResolvedPowerShell{desk / "powershell", PowerShellEdition::Desktop}},
      {"a file without execute bit and a folder are skipped",
       noexec.string() + ":" + folder.string() + ":" + desk.string(), std::nullopt,
       ResolvedPowerShell{desk / "powershell", PowerShellEdition::Desktop}},
      {"the stand-in when PATH has neither", plain.string(), standin,
       ResolvedPowerShell{standin, PowerShellEdition::Bash}},
      {"no PATH", std::nullopt, standin, ResolvedPowerShell{standin, PowerShellEdition::Bash}},
      {"relative entries are not searched", "both", std::nullopt, std::nullopt},
      {"nothing at all", plain.string(), tmp.path() / "missing", std::nullopt},
  };
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());  // so that the relative entry "both" would find a program if searched
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::resolve_powershell_executable(c.path, c.standin), c.expected);
  }
  fs::current_path(old_cwd);
}

TEST(ShellEdition, TheBuiltStandinIsFoundBesideThePrograms) {
  auto found = platform::resolve_powershell_executable("/nonexistent", shell_test::standin_path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->edition, PowerShellEdition::Bash);
  EXPECT_EQ(platform::powershell_edition_text(found->edition), "Bash");
  // The process-wide cell answers the same on every call.
  EXPECT_EQ(platform::cached_powershell_executable(), platform::cached_powershell_executable());
}

TEST(ShellEdition, DescriptionEndsWithTheGuidanceOfTheEditionFound) {
  auto catalog = lookup_catalog_tool_meta("PowerShell");
  ASSERT_TRUE(catalog);
  struct Case {
    std::optional<ResolvedPowerShell> shell;
    std::string_view guidance;
    std::size_t bytes;
  };
  const Case cases[] = {
      {ResolvedPowerShell{"/usr/bin/pwsh", PowerShellEdition::Core}, kCoreGuidance, 410},
      {ResolvedPowerShell{"/x/powershell", PowerShellEdition::Desktop}, kDesktopGuidance, 921},
      {std::nullopt, kUnknownGuidance, 552},
      {ResolvedPowerShell{"/x/tarvo-pwsh-standin", PowerShellEdition::Bash}, kBashGuidance,
       kBashGuidance.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.guidance.substr(0, 30)));
    EXPECT_EQ(c.guidance.size(), c.bytes);
    EXPECT_EQ(c.guidance.find('\n', c.guidance.size() - 1), std::string_view::npos);  // no final line feed
    auto entry = powershell_catalog_entry(c.shell);
    EXPECT_EQ(entry.name, "PowerShell");
    EXPECT_EQ(entry.description, catalog->description + "\n\n" + std::string(c.guidance));
    EXPECT_EQ(entry.default_timeout_secs, catalog->default_timeout_secs);
  }
  // With bash behind the tool the model is told so, and never shown PowerShell syntax as available.
  EXPECT_NE(kBashGuidance.find("GNU bash on Linux"), std::string_view::npos);
  EXPECT_NE(kBashGuidance.find("POSIX"), std::string_view::npos);
  EXPECT_EQ(kBashGuidance.find("PowerShell edition"), std::string_view::npos);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
