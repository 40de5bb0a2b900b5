#include "runtime/tools/file/ignore_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

struct Layer {
  IgnoreRules gitignore;
  IgnoreRules ignore;
};

class Walker {
 public:
  Walker(const fs::path& start, const std::function<bool(const WalkEntry&)>& visit) : visit_(visit) {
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
    global_ = IgnoreRules::load(base, global_excludes_file());
    if (repo) exclude_ = IgnoreRules::load(base, *repo / ".git" / "info" / "exclude");
    // The parents of the start, outermost first.
    std::vector<fs::path> parents;
    for (fs::path dir = start.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      parents.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) layers_.push_back(load_layer(*it));
  }

  bool ignored(const fs::path& path, bool is_dir) const {
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
      if (int v = layer->ignore.verdict(path, is_dir)) return v > 0;
      if (int v = layer->gitignore.verdict(path, is_dir)) return v > 0;
    }
    if (int v = exclude_.verdict(path, is_dir)) return v > 0;
    if (int v = global_.verdict(path, is_dir)) return v > 0;
    return false;
  }

  // False when the visitor ended the walk. `fd` is the folder opened (or -1), owned by the call: a folder
  // below is opened relative to it, so that a deep chain is walked whatever its path's length, and the
  // listing is read whole and let go first, so that each level of a deep chain costs a descriptor and its
  // names, not a directory stream's buffer.
  // `dir` is held as text, not as a path: a path keeps each of its components apart, so that the folders
  // of a deep chain, each held by its level while the levels below are walked, cost the square of the depth
  // in components.
  bool walk_dir(const std::string& dir, int fd) {
    std::vector<std::pair<std::string, unsigned char>> names;
    bool has_gitignore = false, has_ignore = false;
    const int listed = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        has_gitignore = has_gitignore || name == ".gitignore";
        has_ignore = has_ignore || name == ".ignore";
        names.emplace_back(name, e->d_type);
      }
      ::closedir(d);
    } else if (listed >= 0) {
      ::close(listed);
    }
    struct Close {
      int fd;
      ~Close() {
        if (fd >= 0) ::close(fd);
      }
    } owned{fd};
    // Only the ignore files the listing names are read: two failed look-ups per folder were a good part
    // of a search's time in the kernel.
    layers_.push_back(
        Layer{has_gitignore ? IgnoreRules::load(dir, fs::path(dir) / ".gitignore") : IgnoreRules(),
              has_ignore ? IgnoreRules::load(dir, fs::path(dir) / ".ignore") : IgnoreRules()});
    const int dir_fd = fd;
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return compare_file_names(a.first, b.first); });
    bool go_on = true;
    for (const auto& [name, type] : names) {
      std::string text = dir;
      if (!text.empty() && text.back() != '/') text += '/';
      text += name;
      WalkEntry entry{fs::path(std::move(text)), WalkEntryKind::Other, dir_fd, name.c_str()};
      switch (type) {
        case DT_LNK: entry.kind = WalkEntryKind::Symlink; break;
        case DT_DIR: entry.kind = WalkEntryKind::Directory; break;
        case DT_REG: entry.kind = WalkEntryKind::File; break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (dir_fd < 0 || ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          entry.kind = S_ISLNK(st.st_mode)   ? WalkEntryKind::Symlink
                       : S_ISDIR(st.st_mode) ? WalkEntryKind::Directory
                       : S_ISREG(st.st_mode) ? WalkEntryKind::File
                                             : WalkEntryKind::Other;
          break;
        }
        default: break;  // a device, a pipe or a socket
      }
      const bool is_dir = entry.kind == WalkEntryKind::Directory;
      if (!skip_vcs_directory(entry) || ignored(entry.path, is_dir)) continue;
      if (!visit_(entry)) {
        go_on = false;
        break;
      }
      if (is_dir) {
        std::string below = entry.path.native();
        fs::path().swap(entry.path);  // its components go first (clear() would keep their storage)
        if (!walk_dir(below,
                      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))) {
          go_on = false;
          break;
        }
      }
    }
    layers_.pop_back();
    return go_on;
  }

 private:
  static Layer load_layer(const fs::path& dir) {
    return Layer{IgnoreRules::load(dir, dir / ".gitignore"), IgnoreRules::load(dir, dir / ".ignore")};
  }

  const std::function<bool(const WalkEntry&)>& visit_;
  IgnoreRules global_, exclude_;
  std::vector<Layer> layers_;
};

}  // namespace

bool skip_vcs_directory(const WalkEntry& entry) {
  if (entry.kind != WalkEntryKind::Directory) return true;
  const std::string name = entry.path.filename().string();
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
  std::string spelled_out;
  std::string_view relative;
  if (const auto fast = relative_spelled(path.native(), base_.native())) {
    relative = *fast;
  } else {
    auto text = relative_text(path, base_);
    if (!text) return 0;
    spelled_out = std::move(*text);
    relative = spelled_out;
  }
  if (relative.empty()) return 0;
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

void walk_ignoring(const fs::path& start, const std::function<bool(const WalkEntry&)>& visit) {
  struct stat st {};
  if (::lstat(start.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    visit(WalkEntry{start, S_ISLNK(st.st_mode) ? WalkEntryKind::Symlink
                           : S_ISREG(st.st_mode) ? WalkEntryKind::File
                                                 : WalkEntryKind::Other});
    return;
  }
  Walker walker(start, visit);
  walker.walk_dir(start.native(), ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace tarvo::runtime::tools::file
