#pragma once
// The program that runs the agent's shell scripts: PowerShell 7 (`pwsh`), Windows PowerShell
// (`powershell`), or, on a machine with neither, the bash stand-in `tarvo-pwsh-standin` that sits beside
// the running program. The tools start whichever is found with the same arguments and script; only the
// edition (and so the guidance the model reads) differs.
//
//   auto found = cached_powershell_executable();   // resolved once per process
//   if (found) Command(found->path.string()).args({"-NoProfile", "-NonInteractive", "-Command", script});
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// Put in front of every script. It makes PowerShell write UTF-8 without a byte-order mark; every step
// swallows its own failure (a real pwsh on Linux has no `chcp`). The stand-in accepts only scripts that
// begin with exactly this text, so the two can never drift apart.
inline constexpr std::string_view kPowerShellPrelude =
    "chcp 65001 > $null 2>$null; & { try { [Console]::OutputEncoding = "
    "[System.Text.UTF8Encoding]::new($false) "
    "} catch { } } 2>$null; & { try { $OutputEncoding = [System.Text.UTF8Encoding]::new($false) } catch { } "
    "} "
    "2>$null; ";

inline constexpr std::string_view kPowerShellStandinName = "tarvo-pwsh-standin";
inline constexpr std::string_view kWindowsPowerShellFixedPath =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The stand-in's refusal of anything but the tool's own call, and its exit status then (EX_USAGE).
inline constexpr std::string_view kPowerShellStandinUsageError =
    "pwsh stand-in: unexpected arguments or prelude";
inline constexpr int kPowerShellStandinUsageExit = 64;

enum class PowerShellEdition {
  Core,     // PowerShell 7 or later, found as `pwsh`
  Desktop,  // Windows PowerShell 5.1
  Bash,     // the stand-in: scripts run in GNU bash
};

std::string_view powershell_edition_text(PowerShellEdition edition);

struct ResolvedPowerShell {
  std::filesystem::path path;
  PowerShellEdition edition = PowerShellEdition::Core;
  bool operator==(const ResolvedPowerShell&) const = default;
};

// First match: `pwsh` in the folders of `path_value`, then `powershell` (each a regular file with an
// execute bit; there are no executable extensions here), then the stand-in at `standin` when that is an
// executable file. Windows' fixed system path cannot exist on this platform and is not looked at.
// Empty PATH entries are skipped: a relative lookup would depend on the process's working folder.
std::optional<ResolvedPowerShell> resolve_powershell_executable(std::optional<std::string_view> path_value,
                                                                std::optional<std::filesystem::path> standin);

// The stand-in's place: the folder of the running program.
std::optional<std::filesystem::path> default_powershell_standin_path();

// The process-wide answer: resolve_powershell_executable over this process's PATH and the default
// stand-in, computed on first use (once, even when several threads ask together) and never refreshed.
std::optional<ResolvedPowerShell> cached_powershell_executable();

// PATH lists: split at ":" (empty entries kept out), joined with ":". An entry holding ":" cannot be part
// of a joined list; split_path_list never yields one.
std::vector<std::string> split_path_list(std::string_view value);
bool path_list_entry_joinable(std::string_view entry);
// Joins the joinable entries; the ones left out are answered in `dropped` when given.
std::string join_path_list(const std::vector<std::string>& entries,
                           std::vector<std::string>* dropped = nullptr);

// The stand-in program's whole behaviour, for its main(): checks the arguments and the prelude, then
// replaces the process with bash running the rest of the script (returns only when that fails).
int run_powershell_standin(int argc, char** argv);

}  // namespace tarvo::platform
