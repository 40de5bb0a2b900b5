/*
 * Removes what an older installer left behind and keeps the user's desktop entry pointing at the
 * running program. windows_install_migration gathers the real paths and variables into an
 * InstallerMigrationEnv, run_installer_migration works from that, and its report decides whether a
 * diagnostic entry and a log line are written. Failures are collected in the report as a step
 * name, a colon and the cause, and mostly do not stop the steps after them. The registration is
 * read before the uninstaller is deleted, because its command may name that file.
 */
#include "desktop_host/installer_migration.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"
#include "logging/telemetry.h"

namespace tarvo::desktop_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::desktop_setup";

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// above 127 can give.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Deleted: true; absent: false; any other failure: the error.
Result<bool> remove_file(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return removed;
}

// Each item is written as a JSON string, so quotes and line breaks inside an error text are
// escaped and the list stays on one log line.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(items[i]).dump();
  }
  return out + "]";
}

// An empty variable counts as unset, so an empty XDG_DATA_HOME falls through to HOME; HOME=/home/u
// gives /home/u/.local/share/applications/tarvo.desktop.
std::optional<fs::path> user_launcher_path() {
  if (auto xdg = platform::env_var("XDG_DATA_HOME"); xdg && !xdg->empty())
    return fs::path(*xdg) / "applications" / "tarvo.desktop";
  if (auto home = platform::env_var("HOME"); home && !home->empty())
    return fs::path(*home) / ".local" / "share" / "applications" / "tarvo.desktop";
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json InstallMigrationReport::to_json() const {
  nlohmann::ordered_json j;
  j["legacyRegistrationFound"] = legacy_registration_found;
  j["legacyRegistrationRemoved"] = legacy_registration_removed;
  j["legacyUninstallerRemoved"] = legacy_uninstaller_removed;
  j["legacyManufacturerKeyRemoved"] = legacy_manufacturer_key_removed;
  j["publicShortcutRemoved"] = public_shortcut_removed;
  j["userShortcutCreated"] = user_shortcut_created;
  j["userShortcutRepaired"] = user_shortcut_repaired;
  j["skippedDebugBuild"] = skipped_debug_build;
  j["errors"] = errors;
  return j;
}

bool InstallMigrationReport::worth_reporting() const {
  return legacy_registration_removed || legacy_manufacturer_key_removed || legacy_uninstaller_removed ||
         public_shortcut_removed || user_shortcut_created || user_shortcut_repaired || !errors.empty();
}

// The name has to match as a whole apart from case, so "Tarvo Beta" is left alone. A command that
// mentions msiexec, in whatever case, rules the registration out, and it is then neither reported
// as found nor removed.
bool is_legacy_registration(const LegacyRegistration& r) {
  return ascii_lower(r.display_name) == "tarvo" &&
         ascii_lower(r.uninstall_string).find("msiexec") == std::string::npos;
}

std::optional<std::string> uninstaller_from_command(std::string_view command) {
  std::string_view text = unicode::trim(command);
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  // Without a blank, find_first_of answers npos and substr takes the whole text; an unquoted path
  // with spaces is cut at the first one.
  return std::string(text.substr(0, text.find_first_of(" \t\r\n\f\v")));
}

std::optional<std::string> launcher_target(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // The first Exec line settles the answer, even when its value yields none. A key such as
    // TryExec does not match, because the text has to stand at the start of the line.
    if (line.starts_with("Exec=")) return uninstaller_from_command(line.substr(5));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// The quotes keep a path with spaces in one piece, also when launcher_target reads the entry back
// for comparison. The desktop puts the opened link in place of %u, and the MimeType line declares
// the program a handler for the scheme; links need both to arrive.
std::string launcher_text(const fs::path& exe) {
  return "[Desktop Entry]\nType=Application\nName=Tarvo\nExec=\"" + exe.string() +
         "\" %u\nMimeType=x-scheme-handler/tarvo;\nTerminal=false\n";
}

InstallMigrationReport run_installer_migration(const InstallerMigrationEnv& env) {
  InstallMigrationReport report;
  if (!env.current_exe) {
    report.errors.push_back("resolve_current_exe:" + env.current_exe.error().full_text());
    return report;
  }
  const fs::path& exe = *env.current_exe;
  std::optional<std::string> uninstaller;
  if (env.registry) {
    auto reg = env.registry->read_registration();
    if (!reg) {
      report.errors.push_back("read_legacy_registration:" + reg.error().full_text());
    } else if (*reg && is_legacy_registration(**reg)) {
      report.legacy_registration_found = true;
      uninstaller = uninstaller_from_command((*reg)->uninstall_string);
    }
  }
  // Without a recognised registration, or with a command that names no program, the candidate is
  // the uninstaller beside the running program.
  const fs::path chosen = uninstaller ? fs::path(*uninstaller) : exe.parent_path() / "uninstall.exe";
  // A Windows path names its file after the last backslash too.
  std::string chosen_name = chosen.filename().string();
  if (auto cut = chosen_name.find_last_of('\\'); cut != std::string::npos) chosen_name.erase(0, cut + 1);
  // The name check limits what a registered command can cause to be deleted: one that starts
  // setup.exe leaves the file alone and the report's flag false.
  if (ascii_lower(chosen_name) == "uninstall.exe") {
    if (auto removed = remove_file(chosen); !removed)
      report.errors.push_back("remove_legacy_uninstaller:" + removed.error().full_text());
    else
      report.legacy_uninstaller_removed = *removed;
  }
  // The flag is set only where env.registry was non-null, so the pointer needs no second check
  // here. A failure to delete the uninstaller does not keep the registration from being removed.
  if (report.legacy_registration_found) {
    if (auto s = env.registry->remove_registration(); !s)
      report.errors.push_back("remove_legacy_registration:" + s.error().full_text());
    else
      report.legacy_registration_removed = true;
    if (auto s = env.registry->remove_manufacturer_key(); !s)
      report.errors.push_back("remove_legacy_manufacturer_key:" + s.error().full_text());
    else
      report.legacy_manufacturer_key_removed = *s;
  }
  if (env.public_dir) {
    if (auto removed = remove_file(*env.public_dir / "Desktop" / "Tarvo.lnk"); !removed)
      report.errors.push_back("remove_public_shortcut:" + removed.error().full_text());
    else
      report.public_shortcut_removed = *removed;
  }
  if (!env.launcher_path) {
    report.errors.push_back("resolve_user_desktop:not_found");
    return report;
  }
  const fs::path& launcher = *env.launcher_path;
  std::error_code ec;
  // An error while looking counts as absent, as does a link whose target is gone; the entry is
  // then written and reported as created, not repaired.
  const bool exists = fs::exists(launcher, ec);
  if (exists) {
    std::string text;
    if (auto read = storage::read_text_file(launcher); !read) {
      report.errors.push_back("inspect_user_shortcut:" + read.error().full_text());
      return report;
    } else {
      text = *read;
    }
    const auto target = launcher_target(text);
    // An entry that already starts this program is left untouched, so local edits to its other
    // lines survive. One with another target, or with no usable Exec line, is replaced as a whole.
    if (target && ascii_lower(*target) == ascii_lower(exe.string())) return report;
  }
  // This call resets ec, so the test below sees its failure and not one left over from the exists
  // check.
  fs::create_directories(launcher.parent_path(), ec);
  Status written = ec ? fail(ec.message()) : storage::write_atomic(launcher, launcher_text(exe));
  if (!written)
    report.errors.push_back("write_user_shortcut:" + written.error().full_text());
  else if (exists)
    report.user_shortcut_repaired = true;
  else
    report.user_shortcut_created = true;
  return report;
}

void windows_install_migration(const fs::path& data_home) {
  NoInstallerRegistry registry;
  InstallerMigrationEnv env{platform::current_executable(), &registry, std::nullopt, user_launcher_path()};
  if (auto pub = platform::env_var("PUBLIC"); pub && !pub->empty()) env.public_dir = fs::path(*pub);
  const auto report = run_installer_migration(env);
  // An ordinary start, where nothing changed or failed, leaves no trace in the diagnostics or the
  // log.
  if (!report.worth_reporting()) return;
  auto entry = logging::telemetry::diagnostic_entry_new("windows_install_migration");
  entry.ok = report.errors.empty();
  logging::telemetry::record_diagnostic(data_home,
                               logging::telemetry::diagnostic_entry_with_payload(std::move(entry), report.to_json()));
  if (report.errors.empty())
    TLOG_INFO(kTarget, "[setup] Windows installer migration completed");
  else
    TLOG_WARN(kTarget, "[setup] Windows installer migration completed with warnings: {}",
              quoted_list(report.errors));
}

}  // namespace tarvo::desktop_host
