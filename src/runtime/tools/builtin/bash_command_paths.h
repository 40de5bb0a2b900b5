#pragma once
// What a command line run by bash reads, writes and deletes, as far as the text tells before it runs: the
// words are taken as bash takes them (quotes, escapes, operators glued to words, redirections with their
// descriptor numbers, command substitutions, which are read as commands of their own), `cd` moves the base
// of the relative paths that follow, and an assignment of HOME changes what `~` and $HOME mean. A path that
// depends on what only the run knows (a variable, a substitution's output, a `cd` to such a place) is a
// candidate without a path, and so is a command that runs code given inline (`python -c`, `bash -c` of a
// text that is not literal, `eval`, `find -exec`): the caller treats those as paths outside every grant.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/path_permission_context.h"

namespace tarvo::runtime::tools::builtin {

struct BashPathCandidate {
  std::optional<std::filesystem::path> path;  // none: cannot be told before the command runs
  permissions::PathAccessOp access = permissions::PathAccessOp::Read;
  std::string word;  // the word as written, for the question shown when there is no path

  bool operator==(const BashPathCandidate&) const = default;
};

// `base` is the folder the command starts in; `home` the home folder (none: unknown).
std::vector<BashPathCandidate> bash_command_path_candidates(std::string_view command,
                                                            const std::filesystem::path& base,
                                                            const std::optional<std::filesystem::path>& home);

}  // namespace tarvo::runtime::tools::builtin
