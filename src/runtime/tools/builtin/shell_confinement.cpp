#include "runtime/tools/builtin/shell_confinement.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/known_folders.h"
#include "runtime/tools/builtin/bash_command_paths.h"
#include "storage/tarvo_home.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/data_home_writes.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools::builtin {

namespace fs = std::filesystem;

namespace {

void add_folder(std::vector<fs::path>& out, const fs::path& folder) {
  fs::path canonical = canonical_or_unchanged(folder);
  if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
}

bool writable(const std::vector<fs::path>& dirs, const fs::path& path) {
  const fs::path canonical = canonical_or_unchanged(path);
  return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return path_is_inside(canonical, d); });
}

std::string trim_quotes(std::string_view text) {
  text = unicode::trim(text);
  for (std::string_view quote : {"'", "\"", "`", "\u2018", "\u2019", "\u201c", "\u201d"}) {
    if (text.starts_with(quote)) text.remove_prefix(quote.size());
    if (text.ends_with(quote)) text.remove_suffix(quote.size());
  }
  return std::string(text);
}

// The nearest folder of `path` that exists: where a path not made yet is made.
std::optional<fs::path> nearest_existing_folder(const fs::path& path) {
  std::error_code ec;
  for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::is_directory(at, ec)) return at;
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

void add_opening(std::vector<OneTimeOpening>& out, OneTimeOpening opening) {
  if (std::find(out.begin(), out.end(), opening) == out.end()) out.push_back(std::move(opening));
}

// What one named path opens, by what is there now.
void open_named_path(std::vector<OneTimeOpening>& out, const fs::path& path, permissions::PathAccessOp access,
                     const PathPermissionContext& context) {
  using Kind = OneTimeOpening::Kind;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (access == permissions::PathAccessOp::Delete) {
    if (fs::is_directory(status)) add_opening(out, {Kind::Removal, path, path});
    if (path.has_parent_path()) add_opening(out, {Kind::Removal, path.parent_path(), path});
    return;
  }
  if (fs::is_directory(status)) return add_opening(out, {Kind::Folder, path, path});
  if (fs::is_regular_file(status)) return add_opening(out, {Kind::File, path, path});
  if (fs::exists(status)) return;  // a link or a device: what it leads to is not what the card showed
  const std::optional<fs::path> folder = nearest_existing_folder(path);
  if (!folder) return;
  const fs::path opened = canonical_or_unchanged(*folder);
  // Only where the mode would have asked for it too: never a folder it refuses, nor one open already.
  if (check_path_access(opened, permissions::PathAccessOp::Write, context).kind != PathAccessDecision::Kind::Ask)
    return;
  add_opening(out, {Kind::Folder, opened, path});
}

// The workspace, the additional folders where the mode writes them freely, and the folders a grant opens.
std::vector<fs::path> reach_of(const PathPermissionContext& context) {
  std::vector<fs::path> out;
  if (context.workspace_root) add_folder(out, context.workspace_root->path);
  if (context.mode == run::PermissionMode::AcceptEdits || context.mode == run::PermissionMode::FullAccess)
    for (const auto& extra : context.additional_dirs) add_folder(out, extra.path);
  for (const auto& folder : write_grant_folders(context)) add_folder(out, folder);
  return out;
}

}  // namespace

std::vector<OneTimeOpening> one_time_openings(std::string_view command, const CapabilityContext& capability) {
  std::vector<OneTimeOpening> out;
  if (!capability.effective_root()) return out;
  const PathPermissionContext context = effective_path_context(capability);
  const fs::path home = platform::user_profile_dir();
  for (const auto& candidate : bash_command_path_candidates(command, *capability.effective_root(),
                                                            home.empty() ? std::nullopt : std::optional(home))) {
    if (!candidate.path || candidate.access == permissions::PathAccessOp::Read) continue;
    const fs::path path = canonical_or_unchanged(*candidate.path);
    if (check_path_access(path, candidate.access, context).kind != PathAccessDecision::Kind::Ask) continue;
    open_named_path(out, path, candidate.access, context);
  }
  return out;
}

std::string one_time_openings_text(const std::vector<OneTimeOpening>& openings, const fs::path& shown) {
  using Kind = OneTimeOpening::Kind;
  const fs::path first = canonical_or_unchanged(shown);
  const bool only_shown = std::all_of(openings.begin(), openings.end(), [&](const OneTimeOpening& o) {
    return o.kind != Kind::Removal && o.opened == first && o.named == first;
  });
  if (only_shown) return {};
  const auto text = [](const fs::path& p) { return unicode::to_valid_utf8_lossy(p.native()); };
  std::string out = "\n仅本次允许将为这一次调用开放：";
  for (const auto& o : openings) {
    switch (o.kind) {
      case Kind::File:
        out += "\n- 文件 " + text(o.opened);
        break;
      case Kind::Folder:
        out += "\n- 文件夹 " + text(o.opened);
        if (o.named != o.opened) out += "（" + text(o.named) + " 尚不存在，将在其中创建）";
        break;
      case Kind::Removal:
        out += "\n- 在文件夹 " + text(o.opened) + " 中删除";
        break;
    }
  }
  return out;
}

std::vector<fs::path> command_write_reach(const CapabilityContext& capability) {
  return reach_of(effective_path_context(capability));
}

ShellConfinement plan_shell_confinement(std::string_view command, const CapabilityContext& capability,
                                        bool approved_replay) {
  const PathPermissionContext context = effective_path_context(capability);
  ShellConfinement plan;
  plan.mode = context.mode;
  plan.command = std::string(command);
  plan.reach = reach_of(context);
  if (context.mode == run::PermissionMode::FullAccess) return plan;
  if (!platform::write_confinement_available()) {
    plan.reading_only = true;
    return plan;
  }
  platform::WriteConfinement confinement;
  auto& dirs = confinement.writable_dirs;
  if (context.workspace_root) add_folder(dirs, context.workspace_root->path);
  for (const auto& tmp : context.temporary_dirs ? *context.temporary_dirs : temporary_directories()) {
    add_folder(dirs, tmp);
    add_folder(confinement.shared_dirs, tmp);
  }
  if (context.mode == run::PermissionMode::AcceptEdits)
    for (const auto& extra : context.additional_dirs) add_folder(dirs, extra.path);
  for (const auto& folder : write_grant_folders(context)) add_folder(dirs, folder);
  if (approved_replay) {
    // The card listed what its approval opens; exactly that, and nothing is made for it.
    for (const auto& opening : one_time_openings(command, capability)) {
      switch (opening.kind) {
        case OneTimeOpening::Kind::File:
          add_folder(confinement.writable_files, opening.opened);
          break;
        case OneTimeOpening::Kind::Folder:
          add_folder(dirs, opening.opened);
          break;
        case OneTimeOpening::Kind::Removal:
          add_folder(confinement.removable_in, opening.opened);
          break;
      }
    }
  }
  // Tools that keep a cache in the home folder find it in a writable folder of their own instead.
  const std::optional<fs::path> data_home = storage::registered_data_home_dir_if_any();
  const auto& temporary = context.temporary_dirs ? *context.temporary_dirs : temporary_directories();
  std::optional<fs::path> cache;
  if (data_home) {
    cache = command_cache_folder(*data_home);
  } else if (!temporary.empty()) {
    cache = temporary.front() / "tarvo-command-cache";
  }
  std::error_code ec;
  if (cache && (fs::create_directories(*cache, ec), fs::is_directory(*cache, ec))) {
    add_folder(dirs, *cache);
    const fs::path c = canonical_or_unchanged(*cache);
    // The package managers' caches, logs and stores (npm's logs lie in its cache, pnpm's store in its
    // home), which they keep in the home folder otherwise.
    for (const auto& [name, sub] : std::initializer_list<std::pair<const char*, const char*>>{
             {"XDG_CACHE_HOME", ""}, {"XDG_STATE_HOME", "state"}, {"CCACHE_DIR", "ccache"},
             {"npm_config_cache", "npm"}, {"PNPM_HOME", "pnpm"}, {"YARN_CACHE_FOLDER", "yarn"},
             {"YARN_GLOBAL_FOLDER", "yarn-global"}, {"BUN_INSTALL_CACHE_DIR", "bun"}, {"DENO_DIR", "deno"},
             {"PIP_CACHE_DIR", "pip"}, {"UV_CACHE_DIR", "uv"}, {"CARGO_HOME", "cargo"}, {"GOPATH", "go"},
             {"GOCACHE", "go-build"}, {"GOMODCACHE", "go-mod"}, {"GRADLE_USER_HOME", "gradle"}}) {
      plan.cache_env.emplace_back(name, (*sub ? c / sub : c).string());
    }
    // Maven takes its repository as a property, beside whatever options the user gives it.
    const char* maven = std::getenv("MAVEN_OPTS");
    std::string maven_opts = maven && *maven ? std::string(maven) + " " : std::string();
    plan.cache_env.emplace_back("MAVEN_OPTS", maven_opts + "-Dmaven.repo.local=" + (c / "maven").string());
  }
  // The program's own state is never the command's to change, also when a writable folder holds it.
  if (data_home) confinement.read_only_dirs.push_back(canonical_or_unchanged(*data_home));
  plan.confinement = std::move(confinement);
  return plan;
}

std::optional<platform::WriteConfinement> hook_write_confinement(const CapabilityContext& capability) {
  return plan_shell_confinement({}, capability, false).confinement;
}

namespace {

constexpr std::string_view kDenials[] = {"Permission denied", "Read-only file system", "Operation not permitted",
                                         "Invalid cross-device link"};

// The last quoted text of `head` ('x', `x', "x", curly quotes), or empty.
std::string last_quoted(std::string_view head) {
  static constexpr std::string_view kClosers[] = {"'", "\"", "\u2019", "\u201d"};
  static constexpr std::string_view kOpeners[] = {"'", "`", "\"", "\u2018", "\u201c"};
  std::size_t close = std::string_view::npos;
  for (auto c : kClosers) {
    const std::size_t at = head.rfind(c);
    if (at != std::string_view::npos && (close == std::string_view::npos || at > close)) close = at;
  }
  if (close == std::string_view::npos) return {};
  std::size_t open = std::string_view::npos;
  std::size_t open_len = 0;
  for (auto o : kOpeners) {
    const std::size_t at = close == 0 ? std::string_view::npos : head.rfind(o, close - 1);
    if (at != std::string_view::npos && (open == std::string_view::npos || at > open)) {
      open = at;
      open_len = o.size();
    }
  }
  if (open == std::string_view::npos) return {};
  return std::string(head.substr(open + open_len, close - open - open_len));
}

// The path a denial line names: after the reason for the interpreters ("Permission denied: 'PATH'"), else
// the last quoted text before it ("cannot move 'a' to 'PATH'", "can't redirect to `PATH'"), else the word
// before the reason ("tool: [line 1: ]PATH: Permission denied").
std::string denied_path(std::string_view line) {
  for (std::string_view marker : {"Permission denied: ", "permission denied, open ", "Read-only file system: ",
                                   "read-only file system, open "}) {
    const std::size_t at = line.find(marker);
    if (at != std::string_view::npos) return trim_quotes(line.substr(at + marker.size()));
  }
  for (std::string_view denial : kDenials) {
    const std::size_t at = line.find(denial);
    if (at == std::string_view::npos) continue;
    std::string_view head = line.substr(0, at);
    while (!head.empty() && (head.back() == ' ' || head.back() == '(' || head.back() == ':')) head.remove_suffix(1);
    if (std::string quoted = last_quoted(head); !quoted.empty()) return quoted;
    const std::size_t colon = head.rfind(": ");
    std::string_view word = colon == std::string_view::npos ? head : head.substr(colon + 2);
    // "couldn't open file PATH", "cannot create PATH": the absolute path at the end of the words.
    if (const std::size_t slash = word.rfind(" /"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
    return trim_quotes(word);
  }
  return {};
}

// What the kernel answers a stopped write with, as the tools print it: the text of EACCES, EROFS, EPERM
// or EXDEV, or the code's name (npm, node, Go). Matched without regard to case.
constexpr std::string_view kRefusals[] = {"permission denied", "read-only file system", "operation not permitted",
                                          "cross-device link", "eacces", "erofs", "eperm", "exdev"};
// Words of a line that tells a failure without the kernel's text ("failed to update \"PATH\"").
constexpr std::string_view kFailureWords[] = {"fail", "cannot", "can't", "could not", "couldn't", "unable", "error"};
// A failure of a path that is simply not there is no stopped write.
constexpr std::string_view kMissing[] = {"no such file", "not found", "does not exist", "enoent"};

bool contains_any(std::string_view lowered, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

// Every absolute path the line names, bare or quoted; trailing punctuation left off.
std::vector<std::string> absolute_paths(std::string_view line) {
  std::vector<std::string> out;
  constexpr std::string_view kBefore = " \t'\"`(=:,[<";
  constexpr std::string_view kEnd = " \t'\"`),;]>\u2019\u201d";
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '/' || (at > 0 && kBefore.find(line[at - 1]) == std::string_view::npos)) continue;
    std::size_t stop = at;
    while (stop < line.size() && kEnd.find(line[stop]) == std::string_view::npos) ++stop;
    std::string_view path = line.substr(at, stop - at);
    while (path.size() > 1 && (path.back() == '.' || path.back() == ':')) path.remove_suffix(1);
    if (path.size() > 1) out.emplace_back(path);
    at = stop;
  }
  return out;
}

}  // namespace

std::optional<std::string> network_note(const ShellConfinement& plan, std::string_view output) {
  if (!plan.confinement) return std::nullopt;
  using Kind = platform::NetworkFence::Kind;
  // Asked after the command ran: its start made the probes, so this reads only their answers.
  const platform::NetworkFence fence = platform::confined_network_fence();
  std::string note;
  if (fence.kind != Kind::Fenced) note = fence.note;
  if (fence.kind != Kind::Unfenced) {
    static constexpr std::string_view kRefused[] = {
        "connection refused", "couldn't connect to server", "failed to connect to", "econnrefused",
        "could not connect", "network is unreachable", "tunnel failed, response 403", "refused by the confinement"};
    static constexpr std::string_view kThisMachine[] = {"127.", "localhost", "::1", "0.0.0.0",
                                                        "tunnel failed, response 403", "refused by the confinement"};
    const std::string lowered = unicode::ascii_lower(output);
    const std::string command = unicode::ascii_lower(plan.command);
    if (contains_any(lowered, kRefused) && (contains_any(lowered, kThisMachine) || contains_any(command, kThisMachine))) {
      if (!note.empty()) note += "\n";
      note += fmt::format(
          "Network note: in {} mode a command reaches the internet and the proxy this program is set to use, not "
          "the services of this machine: its loopback (127.0.0.1, ::1, localhost) and this machine's own addresses "
          "reach only the servers this conversation's own commands started (a background shell's, say), and the "
          "proxy refuses destinations on this machine. That connection was refused by the mode; fullAccess mode makes it.",
          run::permission_mode_name(plan.mode));
    }
  }
  if (note.empty()) return std::nullopt;
  return note;
}

bool output_may_show_stopped_write(std::string_view output) {
  return contains_any(unicode::ascii_lower(output), kRefusals);
}

std::optional<std::string> blocked_write_note(const ShellConfinement& plan, std::string_view output,
                                              const fs::path& working_dir, bool command_failed) {
  if (!plan.confinement) return std::nullopt;
  const auto& dirs = plan.confinement->writable_dirs;
  const auto& read_only = plan.confinement->read_only_dirs;
  auto outside = [&](fs::path path) {
    if (path.is_relative()) path = working_dir / path;
    const fs::path canonical = canonical_or_unchanged(path);
    if (std::find(plan.confinement->writable_files.begin(), plan.confinement->writable_files.end(), canonical) !=
        plan.confinement->writable_files.end())
      return false;
    // The data home is read-only inside a writable folder too (its own writable folders aside).
    const bool in_read_only = writable(read_only, path);
    const bool in_writable_below =
        in_read_only && std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) {
          return std::any_of(read_only.begin(), read_only.end(),
                             [&](const fs::path& r) { return d != r && path_is_inside(d, r); }) &&
                 path_is_inside(canonical, d);
        });
    if (in_read_only) return !in_writable_below;
    return !writable(dirs, path);
  };
  std::vector<std::string> blocked;
  auto add = [&](std::string text) {
    if (std::find(blocked.begin(), blocked.end(), text) == blocked.end()) blocked.push_back(std::move(text));
  };
  bool denied = false;
  std::size_t start = 0;
  std::string_view previous;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::string_view before = std::exchange(previous, line);
    const std::string lowered = unicode::ascii_lower(line);
    if (contains_any(lowered, kRefusals)) {
      // The kernel refused: whatever path outside the line names is what was stopped.
      denied = true;
      if (std::string text = denied_path(line); !text.empty() && outside(fs::path(text))) {
        add(text);
        continue;
      }
      // Else the paths outside it names, the program's own ("/bin/bash: line 1: ...") aside.
      const std::size_t had = blocked.size();
      for (auto& path : absolute_paths(line)) {
        std::error_code ec;
        if (outside(fs::path(path)) && !(line.starts_with(path) && fs::is_regular_file(path, ec))) add(std::move(path));
      }
      // A line the other stream cut in two ("cannot touch 'PATH'" + output + ": Read-only file system"):
      // the missing path outside that the line before names.
      if (blocked.size() == had && absolute_paths(line).empty()) {
        for (auto& path : absolute_paths(before)) {
          std::error_code ec;
          if (outside(fs::path(path)) && !fs::exists(fs::symlink_status(path, ec))) add(std::move(path));
        }
      }
    } else if (command_failed && contains_any(lowered, kFailureWords) && !contains_any(lowered, kMissing)) {
      // A tool that words it otherwise: a path outside that it failed on and that is not there was not made.
      for (auto& path : absolute_paths(line)) {
        std::error_code ec;
        if (outside(fs::path(path)) && !fs::exists(fs::symlink_status(path, ec))) add(std::move(path));
      }
    }
  }
  // A command that words its failure otherwise, or not at all: the paths its words write outside.
  if (blocked.empty() && command_failed && !plan.command.empty()) {
    const fs::path home = platform::user_profile_dir();
    for (const auto& candidate : bash_command_path_candidates(plan.command, working_dir,
                                                              home.empty() ? std::nullopt : std::optional(home))) {
      if (!candidate.path || candidate.access == permissions::PathAccessOp::Read) continue;
      if (outside(*candidate.path)) add(unicode::to_valid_utf8_lossy(candidate.path->native()));
    }
  }
  // A command that went on past a refusal tells it only where a path outside is known.
  if (blocked.empty() && (!denied || !command_failed)) return std::nullopt;
  std::string folders;
  for (const auto& d : dirs) {
    if (!folders.empty()) folders += ", ";
    folders += unicode::to_valid_utf8_lossy(d.native());
  }
  if (blocked.empty())
    return fmt::format(
        "Write blocked: the command was stopped writing outside the folders where {} mode allows writes ({}); "
        "nothing was written there. Ask the user to grant the folder or to switch the mode.",
        run::permission_mode_name(plan.mode), folders);
  std::string paths;
  for (const auto& p : blocked) {
    if (!paths.empty()) paths += ", ";
    paths += p;
  }
  return fmt::format(
      "Write blocked: {} is outside the folders where {} mode allows writes ({}); nothing was written there. "
      "Ask the user to grant the folder or to switch the mode.",
      paths, run::permission_mode_name(plan.mode), folders);
}

}  // namespace tarvo::runtime::tools::builtin
