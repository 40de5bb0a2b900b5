// Finding the shell program for the agent's scripts, PATH lists, and the bash stand-in's behaviour.
#include "platform/powershell_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.h"

namespace tarvo::platform {

namespace {

// Directories usually carry the execute bit too, so the file type is checked first. `AT_EACCESS`
// asks for the effective user, as an exec would.
bool is_executable_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 std::optional<std::string_view> path_value) {
  if (!path_value) return std::nullopt;
  for (const auto& dir : split_path_list(*path_value)) {
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    // Entries such as "." or "bin" are skipped, so the program found never depends on the current
    // directory.
    if (candidate.is_relative()) continue;
    if (is_executable_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view powershell_edition_text(PowerShellEdition edition) {
  switch (edition) {
    case PowerShellEdition::Core:
      return "Core";
    case PowerShellEdition::Desktop:
      return "Desktop";
    case PowerShellEdition::Bash:
      return "Bash";
  }
  // Reached only by a value outside the enumerators.
  return "Core";
}

// Empty entries are dropped: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t colon = value.find(':', start);
    std::size_t end = colon == std::string_view::npos ? value.size() : colon;
    if (end > start) out.emplace_back(value.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

bool path_list_entry_joinable(std::string_view entry) { return entry.find(':') == std::string_view::npos; }

// The list format has no escape for a colon, so an entry holding one would come back as two. Such
// entries are left out and reported through `dropped` when the caller passes it.
std::string join_path_list(const std::vector<std::string>& entries, std::vector<std::string>* dropped) {
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    if (!path_list_entry_joinable(e)) {
      if (dropped) dropped->push_back(e);
      continue;
    }
    // A flag rather than `out.empty()`, so an empty first entry still gets its separator: "" and
    // "/a" join to ":/a".
    if (!first) out += ':';
    out += e;
    first = false;
  }
  return out;
}

std::optional<ResolvedPowerShell> resolve_powershell_executable(
    std::optional<std::string_view> path_value, std::optional<std::filesystem::path> standin) {
  if (auto p = search_path("pwsh", path_value)) return ResolvedPowerShell{*p, PowerShellEdition::Core};
  if (auto p = search_path("powershell", path_value))
    return ResolvedPowerShell{*p, PowerShellEdition::Desktop};
  if (standin && is_executable_regular_file(*standin))
    return ResolvedPowerShell{*standin, PowerShellEdition::Bash};
  return std::nullopt;
}

std::optional<std::filesystem::path> default_powershell_standin_path() {
  auto self = current_executable();
  if (!self) return std::nullopt;
  // Only builds the path beside the running executable; whether a usable file is there is checked
  // by `resolve_powershell_executable`.
  return self->parent_path() / std::string(kPowerShellStandinName);
}

std::optional<ResolvedPowerShell> cached_powershell_executable() {
  // Resolved once, on the first call, and a failure is kept too: later changes to PATH or newly
  // installed shells go unnoticed until the process restarts.
  static const std::optional<ResolvedPowerShell> cell = [] {
    const char* path = std::getenv("PATH");
    return resolve_powershell_executable(path ? std::optional<std::string_view>(path) : std::nullopt,
                                         default_powershell_standin_path());
  }();
  return cell;
}

// Accepts exactly one command-line shape, then replaces this process with bash, so it returns only
// on failure.
int run_powershell_standin(int argc, char** argv) {
  auto refuse = [] {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kPowerShellStandinUsageError.size()),
                 kPowerShellStandinUsageError.data());
    return kPowerShellStandinUsageExit;
  };
  if (argc != 5) return refuse();
  if (std::strcmp(argv[1], "-NoProfile") != 0 || std::strcmp(argv[2], "-NonInteractive") != 0 ||
      std::strcmp(argv[3], "-Command") != 0)
    return refuse();
  std::string_view script = argv[4];
  // The prelude is required and then cut off; bash receives only what follows it.
  if (!script.starts_with(kPowerShellPrelude)) return refuse();
  std::string rest(script.substr(kPowerShellPrelude.size()));

  // The counterpart of -NonInteractive: nothing can wait for keyboard input.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0 || ::dup2(devnull, 0) < 0) {
    std::perror("pwsh stand-in: /dev/null");
    return 126;
  }
  if (devnull != 0) ::close(devnull);
  // A locale with UTF-8 text, unless the caller chose one.
  if (!std::getenv("LC_ALL") && !std::getenv("LC_CTYPE") && !std::getenv("LANG"))
    ::setenv("LC_ALL", "C.UTF-8", 1);

  // `execv` takes pointers to non-const characters, hence writable arrays instead of literals.
  char bash[] = "/bin/bash";
  char no_profile[] = "--noprofile";
  char no_rc[] = "--norc";
  char dash_c[] = "-c";
  char* args[] = {bash, no_profile, no_rc, dash_c, rest.data(), nullptr};
  ::execv(bash, args);
  // Reached only if `execv` failed, since on success it does not return.
  std::perror("pwsh stand-in: cannot run /bin/bash");
  return 126;
}

}  // namespace tarvo::platform
