#include "runtime/tools/file/ignore_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kVcsDirectoryNames = {".git", ".svn", ".hg", ".bzr", ".jj", ".sl"};

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of `path` after `base` and its "/" when `path` spells them so with single separators, as the
// walk's own paths do (walking the components allocated for every entry of every folder); none otherwise.
std::optional<std::string_view> relative_spelled(const std::string& whole, const std::string& start) {
  if (start.empty() || start.back() == '/' || whole.size() <= start.size() + 1 ||
      whole.compare(0, start.size(), start) != 0 || whole[start.size()] != '/' || whole.back() == '/' ||
      whole.find("//", start.size()) != std::string::npos)
    return std::nullopt;
  return std::string_view(whole).substr(start.size() + 1);
}

// "/"-separated path of `path` below `base`, or none when it is not below.
std::optional<std::string> relative_text(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (!out.empty()) out += '/';
    out += p->string();
  }
  return out;
}

// Trailing blanks go unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

fs::path xdg_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return xdg;
  return fs::path(home_dir()) / ".config";
}

fs::path expand_home(std::string value) {
  if (value.starts_with("~/")) return fs::path(home_dir()) / value.substr(2);
  return value;
}

// core.excludesFile in one git config file, or none.
std::optional<std::string> config_excludes_file(const fs::path& config) {
  auto text = read_text(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      std::string section = line.substr(1, line.find(']') - 1);
      std::transform(section.begin(), section.end(), section.begin(), ::tolower);
      in_core = section == "core";
      continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key != "excludesfile") continue;
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = value;
  }
  return found;
}

// The text of `path` from which a path below `base` is read relative to it, when the walk's paths
// (the start's text, then "/" and names) spell `base` as it stands; npos when only the components can say.
std::size_t prefix_of(std::string_view start, std::string_view base) {
  if (base.empty() || !start.starts_with(base)) return std::string_view::npos;
  std::size_t prefix = base.size();
  if (base.back() != '/') {
    if (start.size() > base.size() && start[base.size()] != '/') return std::string_view::npos;
    ++prefix;
  }
  const std::string_view rest = start.substr(std::min(start.size(), base.size()));
  const std::string padded = std::string(rest) + "/";
  if (padded.find("//") != std::string::npos || padded.find("/./") != std::string::npos ||
      padded.find("/../") != std::string::npos || padded.starts_with("./") || padded.starts_with("../"))
    return std::string_view::npos;
  return prefix;
}

std::optional<std::string> read_text_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The rules of one folder and where a walked path's part below that folder starts. Only folders that hold
// rules have a layer, so that an entry deep in a chain is checked against the rules there are, not once
// per level.
struct Layer {
  IgnoreRules gitignore;
  IgnoreRules ignore;
  std::size_t prefix = std::string_view::npos;  // npos: match by components
  std::size_t depth = 0;                        // the walk's depth that holds it; 0 above the start
};

class Walker {
 public:
  Walker(const fs::path& start, const std::function<bool(const WalkEntry&)>& visit, WalkGaps& gaps)
      : visit_(visit), gaps_(gaps) {
    const std::string_view start_text = start.native();
    // Repository root: the nearest folder at or above the start that holds ".git".
    std::optional<fs::path> repo;
    for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
      std::error_code ec;
      if (fs::exists(dir / ".git", ec)) {
        repo = dir;
        break;
      }
      if (dir == dir.parent_path()) break;
    }
    const fs::path base = repo.value_or(start);
    const std::size_t base_prefix = prefix_of(start_text, base.native());
    global_ = Layer{IgnoreRules::load(base, global_excludes_file()), {}, base_prefix, 0};
    if (repo) exclude_ = Layer{IgnoreRules::load(base, *repo / ".git" / "info" / "exclude"), {}, base_prefix, 0};
    // The parents of the start, outermost first.
    std::vector<fs::path> parents;
    for (fs::path dir = start.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      parents.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
      Layer layer{IgnoreRules::load(*it, *it / ".gitignore"), IgnoreRules::load(*it, *it / ".ignore"),
                  prefix_of(start_text, it->native()), 0};
      if (!layer.gitignore.empty() || !layer.ignore.empty()) layers_.push_back(std::move(layer));
    }
  }

  // `text`: a path the walk built.
  bool ignored(std::string_view text, bool is_dir) const {
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
      if (int v = verdict(layer->ignore, *layer, text, is_dir)) return v > 0;
      if (int v = verdict(layer->gitignore, *layer, text, is_dir)) return v > 0;
    }
    if (int v = verdict(exclude_.gitignore, exclude_, text, is_dir)) return v > 0;
    if (int v = verdict(global_.gitignore, global_, text, is_dir)) return v > 0;
    return false;
  }

  // Depth first from the start folder open at `fd`, with an explicit stack (FolderStack): no level costs
  // the program's stack, and only the innermost few hold a descriptor.
  void walk(const std::string& start, int fd, int open_errno) {
    FolderStack stack(start, true, gaps_);
    if (!stack.enter(fd, open_errno)) return;
    enter_layers(stack);
    while (!stack.empty()) {
      const FolderStack::Entry* listed = stack.next();
      if (listed == nullptr) {
        stack.leave();
        while (!layers_.empty() && layers_.back().depth > stack.depth()) layers_.pop_back();
        continue;
      }
      const int dir_fd = stack.fd();
      WalkEntry entry{stack.path(), WalkEntryKind::Other, dir_fd, listed->name};
      switch (listed->type) {
        case DT_LNK: entry.kind = WalkEntryKind::Symlink; break;
        case DT_DIR: entry.kind = WalkEntryKind::Directory; break;
        case DT_REG: entry.kind = WalkEntryKind::File; break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dir_fd, listed->name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          entry.kind = S_ISLNK(st.st_mode)   ? WalkEntryKind::Symlink
                       : S_ISDIR(st.st_mode) ? WalkEntryKind::Directory
                       : S_ISREG(st.st_mode) ? WalkEntryKind::File
                                             : WalkEntryKind::Other;
          break;
        }
        default: break;  // a device, a pipe or a socket
      }
      const bool is_dir = entry.kind == WalkEntryKind::Directory;
      if (!skip_vcs_directory(entry) || ignored(entry.text, is_dir)) continue;
      if (!visit_(entry)) return;
      if (is_dir) {
        const int child = ::openat(dir_fd, listed->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int open_errno = errno;
        if (stack.enter(child, open_errno)) enter_layers(stack);
      }
    }
  }

 private:
  static int verdict(const IgnoreRules& rules, const Layer& layer, std::string_view text, bool is_dir) {
    if (rules.empty()) return 0;
    if (layer.prefix == std::string_view::npos) return rules.verdict(fs::path(text), is_dir);
    if (text.size() <= layer.prefix) return 0;
    return rules.verdict_relative(text.substr(layer.prefix), is_dir);
  }

  // Only the ignore files the listing names are read: two failed look-ups per folder were a good part of
  // a search's time in the kernel. They are read relative to the open folder, whatever its path's length.
  void enter_layers(const FolderStack& stack) {
    if (!stack.holds_gitignore() && !stack.holds_ignore()) return;
    const auto load = [&](bool holds, const char* name) {
      if (!holds) return IgnoreRules();
      auto text = read_text_at(stack.fd(), name);
      return text ? IgnoreRules(fs::path(), *text) : IgnoreRules();
    };
    const std::string& dir = stack.path();
    Layer layer{load(stack.holds_gitignore(), ".gitignore"), load(stack.holds_ignore(), ".ignore"),
                dir.size() + (!dir.empty() && dir.back() == '/' ? 0 : 1), stack.depth()};
    if (!layer.gitignore.empty() || !layer.ignore.empty()) layers_.push_back(std::move(layer));
  }

  const std::function<bool(const WalkEntry&)>& visit_;
  WalkGaps& gaps_;
  Layer global_, exclude_;
  std::vector<Layer> layers_;
};

}  // namespace

bool skip_vcs_directory(const WalkEntry& entry) {
  if (entry.kind != WalkEntryKind::Directory) return true;
  const std::string_view name =
      entry.name != nullptr ? std::string_view(entry.name) : entry.text.substr(entry.text.rfind('/') + 1);
  return std::find(kVcsDirectoryNames.begin(), kVcsDirectoryNames.end(), name) == kVcsDirectoryNames.end();
}

bool compare_file_names(std::string_view a, std::string_view b) { return a < b; }

IgnoreRules::IgnoreRules(fs::path base, std::string_view text) : base_(std::move(base)) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    if (line.empty() || line[0] == '#') continue;
    bool negated = false, dir_only = false;
    if (line[0] == '!') {
      negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/') && !line.ends_with("\\/")) {
      dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // A "/" anywhere but at the end anchors the pattern to this folder; otherwise it matches a name at
    // any depth.
    const bool anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    std::string pattern = anchored ? "" : "**/";
    for (char c : line) {
      if (c == '{' || c == '}' || c == ',') pattern += '\\';  // literal in ignore files
      pattern += c;
    }
    auto matcher = GlobMatcher::compile(pattern, GlobOptions{.literal_separator = true});
    if (!matcher) continue;  // git ignores a line it cannot read
    Rule rule{std::move(*matcher), negated, dir_only, Form::Glob, {}};
    if (!anchored) {
      // A name with at most one "*", at its start or its end, and nothing else a glob reads.
      const auto plain = [](std::string_view t) { return t.find_first_of("*?[\\") == std::string_view::npos; };
      if (plain(line)) {
        rule.form = Form::Name;
        rule.text = line;
      } else if (line.size() >= 1 && line.front() == '*' && plain(line.substr(1))) {
        rule.form = Form::Suffix;
        rule.text = line.substr(1);
      } else if (line.size() >= 1 && line.back() == '*' && plain(line.substr(0, line.size() - 1))) {
        rule.form = Form::Prefix;
        rule.text = line.substr(0, line.size() - 1);
      }
    }
    rules_.push_back(std::move(rule));
  }
}

IgnoreRules IgnoreRules::load(const fs::path& base, const fs::path& file) {
  auto text = read_text(file);
  if (!text) return {};
  return IgnoreRules(base, *text);
}

int IgnoreRules::verdict(const fs::path& path, bool is_dir) const {
  if (rules_.empty()) return 0;
  if (const auto fast = relative_spelled(path.native(), base_.native())) return verdict_relative(*fast, is_dir);
  const auto text = relative_text(path, base_);
  return text ? verdict_relative(*text, is_dir) : 0;
}

int IgnoreRules::verdict_relative(std::string_view relative, bool is_dir) const {
  if (rules_.empty() || relative.empty()) return 0;
  const std::string_view name = relative.substr(relative.rfind('/') + 1);  // the whole when there is no "/"
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = false;
    switch (it->form) {
      case Form::Glob: hit = it->matcher.matches(relative); break;
      case Form::Name: hit = name == it->text; break;
      case Form::Suffix: hit = name.ends_with(it->text); break;
      case Form::Prefix: hit = name.starts_with(it->text); break;
    }
    if (hit) return it->negated ? -1 : 1;
  }
  return 0;
}

fs::path global_excludes_file() {
  std::optional<std::string> configured = config_excludes_file(xdg_config_home() / "git" / "config");
  if (auto home = config_excludes_file(fs::path(home_dir()) / ".gitconfig")) configured = home;
  if (configured) return expand_home(*configured);
  return xdg_config_home() / "git" / "ignore";
}

void walk_ignoring(const fs::path& start, const std::function<bool(const WalkEntry&)>& visit, WalkGaps* gaps) {
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    visit(WalkEntry{start.native(), S_ISLNK(st.st_mode)   ? WalkEntryKind::Symlink
                                    : S_ISREG(st.st_mode) ? WalkEntryKind::File
                                                          : WalkEntryKind::Other});
    return;
  }
  WalkGaps unused;
  Walker walker(start, visit, gaps ? *gaps : unused);
  const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int open_errno = errno;
  walker.walk(start.native(), fd, open_errno);
}

}  // namespace tarvo::runtime::tools::file
