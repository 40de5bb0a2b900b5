/*
 * Finds the last component of a path by text alone, without asking the file system. The prefix is
 * measured first, which also settles whether the path is verbatim; a single walk over the rest
 * then remembers the kind of the last component that counts. The verbatim flag has to reach each
 * separator test of that walk, since it decides whether a slash splits.
 */
#include "runtime/pending/file_name_or_path.h"

#include <cctype>
#include <optional>

namespace tarvo::runtime::pending {
namespace {

bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The cast is needed because std::isalpha is undefined for a negative char, which a UTF-8 byte can
// be.
bool is_drive(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) != 0 && s[1] == ':';
}

// Length of the next component of `s` (up to a separator).
std::size_t component_length(std::string_view s, bool verbatim) {
  std::size_t n = 0;
  while (n < s.size() && !is_separator(s[n], verbatim)) ++n;
  return n;
}

struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;  // "\\?\": only the backslash separates and "." and ".." are plain names
};

// The drive or UNC prefix at the start of `s`, if any.
std::optional<Prefix> parse_prefix(std::string_view s) {
  const auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (s.size() >= 2 && sep(s[0]) && sep(s[1])) {
    std::string_view rest = s.substr(2);
    // Tested before the UNC case, which would otherwise take "?" for a server name.
    // "\\?\UNC\srv\share" has the length 4 + 4 + 3 + 1 + 5 = 17.
    if (rest.size() >= 2 && rest[0] == '?' && rest[1] == '\\' && s[0] == '\\' && s[1] == '\\') {
      rest = rest.substr(2);
      std::size_t used = 4;
      if (rest.substr(0, 4) == "UNC\\") {
        rest = rest.substr(4);
        used += 4;
        const std::size_t server = component_length(rest, true);
        used += server;
        if (server < rest.size()) {
          rest = rest.substr(server + 1);
          used += 1 + component_length(rest, true);
        }
        return Prefix{used, true};
      }
      if (rest.size() >= 2 && is_drive(rest) && (rest.size() == 2 || rest[2] == '\\'))
        return Prefix{used + 2, true};
      return Prefix{used + component_length(rest, true), true};
    }
    if (rest.size() >= 2 && rest[0] == '.' && sep(rest[1])) {
      rest = rest.substr(2);
      return Prefix{4 + component_length(rest, false), false};
    }
    const std::size_t server = component_length(rest, false);
    // Without a share there is no prefix: "\\srv" is then walked as a root followed by the name
    // "srv".
    if (server == 0 || server >= rest.size()) return std::nullopt;
    std::string_view after = rest.substr(server + 1);
    const std::size_t share = component_length(after, false);
    if (share == 0) return std::nullopt;
    // "\\srv\share\a.txt" gives 2 + 3 + 1 + 5 = 11, which leaves "\a.txt" for the walk.
    return Prefix{2 + server + 1 + share, false};
  }
  if (is_drive(s)) return Prefix{2, false};
  return std::nullopt;
}

}  // namespace

std::string file_name_or_path(std::string_view path) {
  const std::string whole(path);
  const auto prefix = parse_prefix(path);
  const bool verbatim = prefix && prefix->verbatim;
  std::string_view rest = path.substr(prefix ? prefix->length : 0);

  // Walk the components after the prefix; remember the last one that counts.
  enum class Kind { None, Root, CurDir, ParentDir, Name };
  Kind last = Kind::None;
  std::string_view last_name;
  bool first = true;
  if (!rest.empty() && is_separator(rest[0], verbatim)) {
    last = Kind::Root;
    first = false;
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    if (is_separator(rest[i], verbatim)) {
      ++i;
      continue;
    }
    const std::size_t n = component_length(rest.substr(i), verbatim);
    const std::string_view part = rest.substr(i, n);
    i += n;
    // A later "." leaves the last kind as it was, so "a\." gives "a", while "a\.." ends on
    // ParentDir and returns the whole text.
    if (!verbatim && part == ".") {
      // "." counts only at the very start of a path without prefix or root.
      if (first && !prefix) last = Kind::CurDir;
    } else if (!verbatim && part == "..") {
      last = Kind::ParentDir;
    } else {
      last = Kind::Name;
      last_name = part;
    }
    first = false;
  }
  if (last == Kind::Name) return std::string(last_name);
  return whole;
}

}  // namespace tarvo::runtime::pending
