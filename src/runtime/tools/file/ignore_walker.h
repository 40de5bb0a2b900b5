#pragma once
// A single-threaded directory walk that leaves out what ignore files exclude, with gitignore(5) rules:
// ".ignore" (stronger) and ".gitignore" in every directory and in the parents of the start, the enclosing
// repository's info/exclude and git's global excludes file; none of them needs a repository. Hidden
// entries are walked, symbolic links are reported but never followed, and VCS folders are skipped.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/glob.h"
#include "runtime/tools/file/folder_stack.h"

namespace tarvo::runtime::tools::file {

enum class WalkEntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  // The entry's path, valid only while the entry is visited: held as text, since a path object splits
  // itself into components, which for the entries of a deep chain costs the square of the depth.
  std::string_view text;
  WalkEntryKind kind = WalkEntryKind::File;
  // The open folder the entry was listed in and its name there, valid only while the entry is visited
  // (-1 and null for the starting path): opening relative to it spares the kernel the whole path's walk.
  int dir_fd = -1;
  const char* name = nullptr;
  std::filesystem::path path() const { return std::filesystem::path(text); }
};

// The entry filter: false for a directory named like a VCS folder (exact case).
bool skip_vcs_directory(const WalkEntry& entry);
// Byte order over the shorter length, the shorter name first on a tie.
bool compare_file_names(std::string_view a, std::string_view b);

// One ignore file's rules, matched against paths relative to its folder.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  IgnoreRules(std::filesystem::path base, std::string_view text);
  static IgnoreRules load(const std::filesystem::path& base, const std::filesystem::path& file);

  // 1: ignored, -1: re-included, 0: no rule matched (the last matching line decides).
  int verdict(const std::filesystem::path& path, bool is_dir) const;
  // The same for a path already relative to the rules' folder ("/"-separated).
  int verdict_relative(std::string_view relative, bool is_dir) const;
  bool empty() const { return rules_.empty(); }

 private:
  // How a rule is matched: most lines of ignore files are a name, "*.ext" or "name*" at any depth, which a
  // comparison with the last component answers without the glob engine; the rest go through `matcher`.
  enum class Form { Glob, Name, Suffix, Prefix };
  struct Rule {
    GlobMatcher matcher;
    bool negated;
    bool dir_only;
    Form form = Form::Glob;
    std::string text;  // the name, suffix or prefix of the other forms
  };
  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

// git's global excludes file: core.excludesFile of ~/.gitconfig or $XDG_CONFIG_HOME/git/config, else
// $XDG_CONFIG_HOME/git/ignore (default ~/.config/git/ignore).
std::filesystem::path global_excludes_file();

// Walks `start` depth first, siblings in compare_file_names order, calling `visit` for every entry kept
// (the start itself is not reported; a file given as the start is reported alone). Returning false from
// `visit` ends the walk. Folders that could not be searched (kept by the rules but not opened or listed)
// are counted in `gaps` when given.
void walk_ignoring(const std::filesystem::path& start, const std::function<bool(const WalkEntry&)>& visit,
                   WalkGaps* gaps = nullptr);

}  // namespace tarvo::runtime::tools::file
