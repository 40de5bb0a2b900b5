#pragma once
// Clean-up after the older installer and the program's own launcher, at every start. The registration of
// the older installer lives behind an interface (nothing here on Linux); the launcher is the desktop entry
// that also opens "tarvo:" links.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::desktop_host {

struct LegacyRegistration {
  std::string display_name;
  std::string uninstall_string;
};

class InstallerRegistry {
 public:
  virtual ~InstallerRegistry() = default;
  // None when the registration does not exist.
  virtual Result<std::optional<LegacyRegistration>> read_registration() = 0;
  virtual Status remove_registration() = 0;
  // False when the vendor key did not exist.
  virtual Result<bool> remove_manufacturer_key() = 0;
};

// This platform keeps no installer keys: nothing is found and nothing removed.
class NoInstallerRegistry final : public InstallerRegistry {
 public:
  Result<std::optional<LegacyRegistration>> read_registration() override { return std::nullopt; }
  Status remove_registration() override { return {}; }
  Result<bool> remove_manufacturer_key() override { return false; }
};

struct InstallMigrationReport {
  bool legacy_registration_found = false;
  bool legacy_registration_removed = false;
  bool legacy_uninstaller_removed = false;
  bool legacy_manufacturer_key_removed = false;
  bool public_shortcut_removed = false;
  bool user_shortcut_created = false;
  bool user_shortcut_repaired = false;
  bool skipped_debug_build = false;
  std::vector<std::string> errors;

  nlohmann::ordered_json to_json() const;
  // Something changed or failed; a recognised registration alone is no news.
  bool worth_reporting() const;
};

struct InstallerMigrationEnv {
  Result<std::filesystem::path> current_exe;
  InstallerRegistry* registry = nullptr;
  std::optional<std::filesystem::path> public_dir;     // the folder "PUBLIC" names, when set
  std::optional<std::filesystem::path> launcher_path;  // none: the user's folder cannot be resolved
};

bool is_legacy_registration(const LegacyRegistration& registration);
// The quoted part, else the first word; none for an empty text or an unclosed quote.
std::optional<std::string> uninstaller_from_command(std::string_view command);
// The program a launcher starts: the first word of its Exec line; none when it has none.
std::optional<std::string> launcher_target(std::string_view launcher_text);
std::string launcher_text(const std::filesystem::path& exe);

InstallMigrationReport run_installer_migration(const InstallerMigrationEnv& env);
// The real environment, the run, and its diagnostic entry and log line when worth reporting. Never fails.
void windows_install_migration(const std::filesystem::path& data_home);

}  // namespace tarvo::desktop_host
