#include "runtime/tools/file/grep_pattern.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include "common/unicode.h"
#include "runtime/tools/file/grep_literals.h"

namespace tarvo::runtime::tools::file {

namespace {

// The members of `\w` and `\s` as the search reads them: Unicode word characters (Alphabetic, marks,
// decimal digits, connector punctuation and the joiners) and White_Space. RE2 knows general categories
// only, so what Alphabetic holds beyond letters, letter numbers and marks (circled letters and the like)
// is spelled out as ranges.
const std::string& word_members() {
  static const std::string members = [] {
    std::string out = R"(\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
    char buf[40];
    for (const auto& [first, last] : unicode::alphabetic_beyond_letters_and_marks()) {
      if (first == last)
        std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(first));
      else
        std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                      static_cast<unsigned>(last));
      out += buf;
    }
    return out;
  }();
  return members;
}
constexpr std::string_view kSpaceMembers = R"(\t\n\x0B\f\r\x{85}\p{Z})";

enum class Edge { None, Boundary, NotBoundary };

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::size_t unicode_sequence_length_or_one(std::string_view text, std::size_t pos) {
  const std::size_t n = sequence_length(static_cast<unsigned char>(text[pos]));
  return pos + n <= text.size() ? n : 1;
}

bool word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return std::isalnum(byte) || byte == '_';
  std::size_t at = pos;
  return is_unicode_word_char(unicode::next_scalar(text, at));
}

bool word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
       ++back)
    --start;
  return word_at(text, start);
}

bool edge_holds(Edge edge, std::string_view text, std::size_t pos) {
  if (edge == Edge::None) return true;
  const bool boundary = word_before(text, pos) != word_at(text, pos);
  return edge == Edge::Boundary ? boundary : !boundary;
}

// Whether the pattern has a '|' outside every group and class, so that its ends are not the ends of
// every match.
bool has_top_level_alternation(std::string_view pattern) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      if (c == ']') in_class = false;
    } else if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
  }
  return false;
}

// An unescaped `\b` or `\B` as the last two characters.
Edge trailing_edge(std::string_view pattern) {
  if (pattern.size() < 2 || pattern[pattern.size() - 2] != '\\') return Edge::None;
  std::size_t slashes = 0;
  for (std::size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == '\\'; --i) ++slashes;
  if (slashes % 2 == 0) return Edge::None;
  if (pattern.back() == 'b') return Edge::Boundary;
  if (pattern.back() == 'B') return Edge::NotBoundary;
  return Edge::None;
}

bool is_meta(char c) { return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos; }

// How rare a run of text is expected to be in what people search: each byte adds what its rank says it is
// worth, and a byte that repeats the one before it ("::", "==") adds nothing, since such pairs come together.
int rarity(std::string_view run) {
  int score = 0;
  for (std::size_t i = 0; i < run.size(); ++i)
    if (i == 0 || run[i] != run[i - 1]) score += 256 - grep_byte_rank(static_cast<unsigned char>(run[i]));
  return score;
}

// The rarest run of plain characters that every match contains, read from the top level of the pattern
// ("_view" rather than "std::" in `std::\w+_view`: the fewer lines the run finds, the fewer the engine
// checks); empty when the pattern has alternation, flags or quoting that would make a run unsafe to rely on.
std::string rarest_required_run(std::string_view pattern) {
  if (has_top_level_alternation(pattern)) return {};
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    if (at + 2 < pattern.size() && pattern[at + 2] != ':') return {};
  }
  if (pattern.find("\\Q") != std::string_view::npos) return {};
  std::string best, run;
  int best_score = 0;
  auto close_run = [&] {
    // A run of one byte counts for less than any longer one: it is a memchr's work, but finds more lines.
    const int score = run.size() >= 2 ? rarity(run) + 1024 : run.size() == 1 ? rarity(run) : 0;
    if (score > best_score) best = run, best_score = score;
    run.clear();
  };
  // A group that every match passes through at least once (not optional, no '|' of its own) holds
  // required runs as the top level does; the group's edges end a run. `opaque` counts the enclosing groups
  // that are not such.
  const auto group_required = [&](std::size_t open) {
    int level = 0;
    bool in_class = false;
    for (std::size_t j = open; j < pattern.size(); ++j) {
      const char c = pattern[j];
      if (c == '\\') {
        ++j;
      } else if (in_class) {
        if (c == ']') in_class = false;
      } else if (c == '[') {
        in_class = true;
        if (j + 1 < pattern.size() && pattern[j + 1] == '^') ++j;
        if (j + 1 < pattern.size() && pattern[j + 1] == ']') ++j;
      } else if (c == '(') {
        ++level;
      } else if (c == '|' && level == 1) {
        return false;
      } else if (c == ')' && --level == 0) {
        const char after = j + 1 < pattern.size() ? pattern[j + 1] : '\0';
        if (after == '*' || after == '?') return false;
        if (after == '{') return j + 2 < pattern.size() && pattern[j + 2] != '0' && pattern[j + 2] != ',';
        return true;
      }
    }
    return false;
  };
  std::vector<bool> groups;  // per open group: whether it holds required runs
  int opaque = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    std::string atom;
    bool literal = false;
    std::size_t next = i + 1;
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return {};
      const char e = pattern[i + 1];
      next = i + 2;
      if (std::ispunct(static_cast<unsigned char>(e))) {
        atom = std::string(1, e);
        literal = true;
      } else if (e == 'p' || e == 'P' || e == 'x') {
        // \pL, \p{Greek}, \x41, \x{263a}: a class or a code point, never part of a run.
        if (next < pattern.size() && pattern[next] == '{') {
          const std::size_t close = pattern.find('}', next);
          next = close == std::string_view::npos ? pattern.size() : close + 1;
        } else {
          next += e == 'x' ? 2 : 1;
        }
      }
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      for (; j < pattern.size() && pattern[j] != ']'; ++j) {
        if (pattern[j] == '\\')
          ++j;
        else if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
          const std::size_t close = pattern.find(":]", j + 2);
          if (close != std::string_view::npos) j = close + 1;
        }
      }
      next = j + 1;
    } else if (c == '(') {
      groups.push_back(group_required(i));
      if (!groups.back()) ++opaque;
      if (i + 2 < pattern.size() && pattern[i + 1] == '?' && pattern[i + 2] == ':') next = i + 3;
    } else if (c == ')') {
      if (!groups.empty()) {
        if (!groups.back()) --opaque;
        groups.pop_back();
      }
    } else if (c == '{') {
      const std::size_t close = pattern.find('}', i);
      next = close == std::string_view::npos ? pattern.size() : close + 1;
    } else if (c == '\n' || c == '\r') {
      // never part of a line-mode match
    } else if (!is_meta(c)) {
      next = i + unicode_sequence_length_or_one(pattern, i);
      atom = std::string(pattern.substr(i, next - i));
      literal = opaque == 0;
    }
    // A quantifier makes the atom before it optional or repeated: it leaves the run.
    const bool quantified = next < pattern.size() && (pattern[next] == '*' || pattern[next] == '+' ||
                                                      pattern[next] == '?' || pattern[next] == '{');
    if (literal && opaque == 0 && !quantified) {
      run += atom;
    } else {
      close_run();
      if (literal && opaque == 0 && quantified && pattern[next] == '+')
        run = atom;  // a+ holds one a at least
      if (quantified && pattern[next] == '+') close_run();
    }
    i = next;
  }
  close_run();
  return best;
}

// The length of the character class (or Perl class, property, '.') that `pattern` starts with; 0 when it
// starts with anything else.
std::size_t class_atom_length(std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern[0] == '.') return 1;
  if (pattern[0] == '\\' && pattern.size() >= 2) {
    const char e = pattern[1];
    if (std::strchr("wWdDsS", e) != nullptr) return 2;
    if (e != 'p' && e != 'P') return 0;
    if (pattern.size() >= 3 && pattern[2] == '{') {
      const std::size_t close = pattern.find('}', 3);
      return close == std::string_view::npos ? 0 : close + 1;
    }
    return pattern.size() >= 3 && std::isalpha(static_cast<unsigned char>(pattern[2])) ? 3 : 0;
  }
  if (pattern[0] != '[') return 0;
  std::size_t i = 1;
  if (i < pattern.size() && pattern[i] == '^') ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;
  for (; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t close = pattern.find(":]", i + 2);
      if (close == std::string_view::npos) return 0;
      i = close + 1;
    } else if (pattern[i] == ']') {
      return i + 1;
    }
  }
  return 0;
}

// The length of the one character class that `pattern` is, alone or repeated at least once (`\w+`,
// `[A-Za-z_]`, `\p{Lu}+`, `.`); 0 for any other pattern. Such a pattern matches a line exactly when the
// line holds one member of the class, which a byte table answers for ASCII without the engine.
std::size_t single_class_length(std::string_view pattern) {
  const std::size_t atom = class_atom_length(pattern);
  if (atom == 0) return 0;
  const std::string_view rest = pattern.substr(atom);
  if (rest.empty() || rest == "+" || rest == "+?") return atom;
  return 0;
}

// For a pattern that is one class under a counted repeat of at least two (`{n}`, `{n,}`, `{n,m}`, lazy or
// not): the class's length and n; none for any other pattern.
std::optional<std::pair<std::size_t, std::size_t>> counted_class(std::string_view pattern) {
  const std::size_t atom = class_atom_length(pattern);
  if (atom == 0 || atom >= pattern.size() || pattern[atom] != '{') return std::nullopt;
  std::size_t i = atom + 1, least = 0, digits = 0;
  for (; i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) && digits < 4;
       ++i, ++digits)
    least = least * 10 + static_cast<std::size_t>(pattern[i] - '0');
  if (digits == 0 || least < 2) return std::nullopt;
  if (i < pattern.size() && pattern[i] == ',') {
    ++i;
    while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) ++i;
  }
  if (i >= pattern.size() || pattern[i] != '}') return std::nullopt;
  const std::string_view rest = pattern.substr(i + 1);
  if (!rest.empty() && rest != "?") return std::nullopt;
  return std::pair{atom, least};
}

// Where the `\Q...\E` run that starts at `at` ends (past its `\E`, or the pattern's end): quoted text is
// copied as it stands by every rewrite.
std::size_t quoted_end(std::string_view pattern, std::size_t at) {
  const std::size_t end = pattern.find("\\E", at + 2);
  return end == std::string_view::npos ? pattern.size() : end + 2;
}

// Copies the escape at `i` (a backslash with a character after it) into `out`, a `\Q...\E` run whole, and
// leaves `i` on its last character; a word edge (`\b`, `\B`) is handed to `edge` to spell. False when `i`
// holds no escape.
template <class Edge>
bool copy_escape(std::string_view pattern, std::size_t& i, std::string& out, Edge&& edge) {
  if (pattern[i] != '\\' || i + 1 >= pattern.size()) return false;
  const char e = pattern[i + 1];
  if (e == 'Q') {
    const std::size_t stop = quoted_end(pattern, i);
    out += pattern.substr(i, stop - i);
    i = stop - 1;
    return true;
  }
  if (e == 'b' || e == 'B')
    edge(e);
  else
    out += pattern.substr(i, 2);
  ++i;
  return true;
}

// The end of the character class that opens at `open` (the index of its ']'), npos when it never closes.
std::size_t class_end(std::string_view pattern, std::size_t open) {
  std::size_t j = open + 1;
  if (j < pattern.size() && pattern[j] == '^') ++j;
  if (j < pattern.size() && pattern[j] == ']') ++j;
  for (; j < pattern.size(); ++j) {
    if (pattern[j] == '\\') {
      ++j;
    } else if (pattern[j] == '[' && j + 1 < pattern.size() && pattern[j + 1] == ':') {
      const std::size_t close = pattern.find(":]", j + 2);
      if (close != std::string_view::npos) j = close + 1;
    } else if (pattern[j] == ']') {
      return j;
    }
  }
  return std::string_view::npos;
}

// What RE2 cannot say of a pattern in Unicode terms, and so an exact engine must check: a `\b` or `\B`
// anywhere (RE2's are ASCII), and a `\W` or `\S` inside a class beside other members.
struct UnicodeNeeds {
  bool edges = false;
  bool class_negations = false;
};

// The pattern as RE2 reads it for finding candidates: a form whose matches include every match of the
// Unicode pattern. Each `\b`/`\B` becomes an empty group, since dropping an assertion only widens the
// matches; `[\W]`, `[^\W]`, `[\S]` and `[^\S]` are spelled exactly; another class holding `\W` or `\S`
// keeps RE2's ASCII reading, which is wider, unless it is negated, where they are left out.
std::string candidate_form(std::string_view pattern, UnicodeNeeds& needs) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (copy_escape(pattern, i, out, [&](char) {
          needs.edges = true;
          out += "(?:)";
        }))
      continue;
    if (c != '[') {
      out += c;
      continue;
    }
    const std::size_t close = class_end(pattern, i);
    if (close == std::string_view::npos) {
      out += pattern.substr(i);  // RE2 reports the error
      break;
    }
    const std::string_view whole = pattern.substr(i, close + 1 - i);
    if (whole == "[\\W]" || whole == "[^\\w]") {
      out += "\\W";
    } else if (whole == "[^\\W]") {
      out += "\\w";
    } else if (whole == "[\\S]" || whole == "[^\\s]") {
      out += "\\S";
    } else if (whole == "[^\\S]") {
      out += "\\s";
    } else {
      const bool negated = whole.size() > 2 && whole[1] == '^';
      std::string members;
      char dropped = 0;  // the first `\W` or `\S` a negated class left out
      for (std::size_t k = 0; k < whole.size(); ++k) {
        if (whole[k] == '\\' && k + 1 < whole.size()) {
          const char e = whole[k + 1];
          if (e == 'W' || e == 'S') {
            needs.class_negations = true;
            if (!negated) members.append(whole.substr(k, 2));
            if (negated && dropped == 0) dropped = e;
          } else {
            members.append(whole.substr(k, 2));
          }
          ++k;
          continue;
        }
        members += whole[k];
      }
      // A negated class holding `\W` or `\S` matches word or space characters only: that class is the
      // narrowest form RE2 can say which holds every match (most lines of a tree then go no further).
      if (dropped != 0)
        out += dropped == 'W' ? "\\w" : "\\s";
      else
        out += members == "[^]" ? "[^\\n]" : members;  // a bare '^' left: anything but a line break
    }
    i = close;
  }
  return out;
}

// A class that holds `\W` or `\S`, alone or beside other members, spelled so that those two mean the search's own
// Unicode classes (the exact engine's `\W` and `\S` read other tables: its word characters take in
// No, like "²", and leave out marks): `[m\W]` as "m or not a word character", `[^m\W]` as "a word
// character that is not m". Empty when the class holds neither.
std::string class_with_negations(std::string_view whole) {
  const bool negated = whole.size() > 2 && whole[1] == '^';
  std::string others;
  bool non_word = false, non_space = false;
  for (std::size_t k = negated ? 2 : 1; k + 1 < whole.size(); ++k) {
    if (whole[k] == '\\' && k + 2 < whole.size()) {
      const char e = whole[k + 1];
      if (e == 'W' || e == 'S') {
        (e == 'W' ? non_word : non_space) = true;
      } else {
        others.append(whole.substr(k, 2));
      }
      ++k;
      continue;
    }
    others += whole[k];
  }
  if (!non_word && !non_space) return {};
  // A '^' that led the other members would negate their class once it stands first.
  if (!others.empty() && others[0] == '^') others.insert(0, "\\");
  const std::string word = "[" + word_members() + "]";
  const std::string space = "[" + std::string(kSpaceMembers) + "]";
  const std::string rest = others.empty() ? std::string() : "[" + others + "]";
  std::string out = "(?:";
  if (!negated) {
    std::string sep;
    if (!rest.empty()) out += rest, sep = "|";
    if (non_word) out += sep + "[^" + word_members() + "]", sep = "|";
    if (non_space) out += sep + "[^" + std::string(kSpaceMembers) + "]";
  } else {
    if (!rest.empty()) out += "(?!" + rest + ")";
    if (non_word && non_space) out += "(?=" + space + ")";
    out += non_word ? word : space;
  }
  return out + ")";
}

// Script names (`\p{Han}`, `\P{Greek}`) as the exact engine's script proper: unqualified, it reads them as
// script extensions, which put shared marks such as "、" into Han, where RE2 and ripgrep do not. General
// categories (one or two letters) and `Any` are left as they are.
std::string scripts_proper(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char e = pattern[i + 1];
    if (e == 'Q') {
      const std::size_t stop = quoted_end(pattern, i);
      out += pattern.substr(i, stop - i);
      i = stop - 1;
      continue;
    }
    const std::size_t close = pattern.find('}', i + 2);
    if ((e == 'p' || e == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{' && close != std::string_view::npos) {
      std::string_view name = pattern.substr(i + 3, close - (i + 3));
      const bool negated = !name.empty() && name[0] == '^';
      if (negated) name.remove_prefix(1);
      out += pattern.substr(i, 3);
      if (negated) out += '^';
      if (name.size() > 2 && name != "Any" && name.find(':') == std::string_view::npos) out += "sc:";
      out += name;
      out += '}';
      i = close;
      continue;
    }
    out += pattern.substr(i, 2);
    ++i;
  }
  return out;
}

// The ASCII members of a POSIX class by name (as ripgrep and RE2 read them); empty for an unknown name.
std::vector<std::pair<char32_t, char32_t>> posix_class_ranges(std::string_view name) {
  using R = std::vector<std::pair<char32_t, char32_t>>;
  if (name == "alnum") return R{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return R{{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return R{{0x00, 0x7F}};
  if (name == "blank") return R{{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return R{{0x00, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return R{{'0', '9'}};
  if (name == "graph") return R{{'!', '~'}};
  if (name == "lower") return R{{'a', 'z'}};
  if (name == "print") return R{{' ', '~'}};
  if (name == "punct") return R{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  if (name == "space") return R{{'\t', '\r'}, {' ', ' '}};
  if (name == "upper") return R{{'A', 'Z'}};
  if (name == "word") return R{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  if (name == "xdigit") return R{{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  return {};
}

// `[:name:]` and `[:^name:]` inside a class spelled as their ASCII ranges: PCRE2 with Unicode properties on
// reads POSIX classes in Unicode (`[[:upper:]]` as \p{Lu}), where the search reads them in ASCII as
// ripgrep does. Everything else is copied as written.
std::string ascii_posix_classes(std::string_view pattern) {
  const auto hex = [](char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "\\x{%x}", static_cast<unsigned>(c));
    return std::string(text);
  };
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'Q') {
        const std::size_t stop = quoted_end(pattern, i);
        out += pattern.substr(i, stop - i);
        i = stop - 1;
      } else {
        out += pattern.substr(i, 2);
        ++i;
      }
      continue;
    }
    if (!in_class) {
      out += c;
      if (c == '[') {
        in_class = true;
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      }
      continue;
    }
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t close = pattern.find(":]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 2, close - (i + 2));
        const bool negated = name.starts_with('^');
        if (negated) name.remove_prefix(1);
        auto ranges = posix_class_ranges(name);
        if (!ranges.empty()) {
          if (negated) {
            std::vector<std::pair<char32_t, char32_t>> rest;
            char32_t from = 0;
            for (const auto& [first, last] : ranges) {
              if (first > from) rest.emplace_back(from, first - 1);
              from = last + 1;
            }
            rest.emplace_back(from, 0x10FFFF);
            ranges = std::move(rest);
          }
          for (const auto& [first, last] : ranges) out += hex(first) + (first == last ? "" : "-" + hex(last));
          i = close + 1;
          continue;
        }
      }
    }
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The exact engine's spelling: the Unicode classes as the candidate form has them, each `\b` and `\B` as
// the look-arounds of the same word characters, the rest as written.
std::string exact_form(std::string_view pattern) {
  const std::string word = "[" + word_members() + "]";
  const std::string boundary = "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
  const std::string inside = "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (copy_escape(pattern, i, out, [&](char e) { out += e == 'b' ? boundary : inside; })) continue;
    if (c == '[') {
      const std::size_t close = class_end(pattern, i);
      const std::size_t stop = close == std::string_view::npos ? pattern.size() : close + 1;
      const std::string spelled = close == std::string_view::npos
                                      ? std::string()
                                      : class_with_negations(pattern.substr(i, stop - i));
      out += spelled.empty() ? pattern.substr(i, stop - i) : std::string_view(spelled);
      i = stop - 1;
      continue;
    }
    out += c;
  }
  // The classes as the candidate form spells them, the POSIX ones in ASCII.
  return ascii_posix_classes(scripts_proper(unicode_perl_classes(out)));
}

// The exact engine for the patterns of UnicodeNeeds, run only on the lines the candidate form found: a
// backtracking matcher bounded in steps, backtracking depth and memory, and for a line it gives up on (the
// nested repeats a model writes, most of all before an edge), the same pattern read by PCRE2's automaton
// matcher, whose work grows with the line's length and not exponentially. Only when both give up is the
// line's answer Unknown, which halts the search: the candidate form is wider and would answer lines the
// pattern does not match.
class ExactMatcher {
 public:
  static std::unique_ptr<ExactMatcher> compile(const std::string& pattern, bool case_insensitive,
                                               bool multiline) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE;
    if (case_insensitive) options |= PCRE2_CASELESS;
    if (multiline) options |= PCRE2_DOTALL;
    int code_error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &code_error, &offset, nullptr);
    if (!code) return nullptr;
    auto matcher = std::unique_ptr<ExactMatcher>(new ExactMatcher(code));
    // The interpreter serves where the JIT cannot.
    if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) {
      matcher->jit_stack_ = pcre2_jit_stack_create(32 * 1024, kStackBytes, nullptr);
      if (matcher->jit_stack_) pcre2_jit_stack_assign(matcher->context_, nullptr, matcher->jit_stack_);
    }
    pcre2_set_match_limit(matcher->context_, kMatchSteps);
    pcre2_set_depth_limit(matcher->context_, 100'000);
    pcre2_set_heap_limit(matcher->context_, kHeapKibibytes);
    // The automaton reads a line once from its start: a lazy lead-in anchored there carries every start
    // along in one pass (the automaton's states merge), where trying each start in turn would square the
    // work. It takes valid UTF-8 only: a line holding the mark of an invalid sequence stays Unknown. Line
    // mode only: the automaton finds the longest match, not the first, so it settles whether a line matches,
    // never a span.
    if (!multiline) {
      const std::string lead_in = "(?:.*?)(?:" + pattern + ")";
      matcher->automaton_ =
          pcre2_compile(reinterpret_cast<PCRE2_SPTR>(lead_in.data()), lead_in.size(),
                        (options & ~PCRE2_MATCH_INVALID_UTF) | PCRE2_ANCHORED, &code_error, &offset, nullptr);
      pcre2_set_match_limit(matcher->automaton_context_, kAutomatonCalls);
      pcre2_set_depth_limit(matcher->automaton_context_, 100'000);
      pcre2_set_heap_limit(matcher->automaton_context_, kHeapKibibytes);
    }
    return matcher;
  }
  ExactMatcher(const ExactMatcher&) = delete;
  ExactMatcher& operator=(const ExactMatcher&) = delete;
  ~ExactMatcher() {
    if (data_) pcre2_match_data_free(data_);
    if (jit_stack_) pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
    pcre2_match_context_free(automaton_context_);
    pcre2_code_free(code_);
    if (automaton_) pcre2_code_free(automaton_);
  }

  enum class Outcome { Match, NoMatch, Unknown };
  // The first match in text[from, stop) whose look-behind sees the text before `from`; in line mode, past
  // the backtracking matcher's limits, `begin` and `end` are only somewhere on the matching line.
  // `span`: the caller reads the match's span, which only the backtracking matcher gives.
  Outcome find(std::string_view text, std::size_t from, std::size_t stop, std::size_t& begin,
               std::size_t& end, bool span) const {
    // One match data for the call's lines (the call's search runs on one thread, as its JIT stack does):
    // the interpreter keeps its frames in it, so a line does not allocate them anew.
    pcre2_match_data* data = data_;
    if (!data) return Outcome::Unknown;
    Outcome outcome = Outcome::Unknown;
    // Once a few lines of the call took the backtracking matcher to its limits, the pattern is one it
    // cannot read cheaply (nested repeats), and every further line would cost it those limits before the
    // automaton settled it: a line whose span is not asked for goes to the automaton first.
    if (!span && automaton_ && give_ups_.load(std::memory_order_relaxed) >= kGiveUpsBeforeAutomaton) {
      outcome = automaton_find(text, from, stop, data);
      if (outcome != Outcome::Unknown) {
        if (outcome == Outcome::Match) begin = end = from;
        return outcome;
      }
    }
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), stop, from, 0, data, context_);
    if (rc == PCRE2_ERROR_NOMATCH) {
      outcome = Outcome::NoMatch;
    } else if (rc >= 0) {
      const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data);
      begin = at[0];
      end = at[1];
      outcome = Outcome::Match;
    } else {
      give_ups_.fetch_add(1, std::memory_order_relaxed);
      if (automaton_) {
        outcome = automaton_find(text, from, stop, data);
        if (outcome == Outcome::Match) begin = end = from;
      }
    }
    return outcome;
  }

 private:
  // A line's match costs the backtracking matcher at most this many steps (a few milliseconds), a stack
  // of 8 MiB and 64 MiB of heap; past them the automaton reads the line, within as many calls of its
  // own (one per character and look-around at most, for the patterns it reads) and the same heap.
  static constexpr std::uint32_t kMatchSteps = 1'000'000;
  static constexpr std::uint32_t kAutomatonCalls = 50'000'000;
  static constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
  static constexpr std::uint32_t kHeapKibibytes = 64 * 1024;
  // The automaton's workspace holds the states alive at once; nested repeats can keep more alive than
  // this on a long line, which leaves the line Unknown. A line longer than kAutomatonLine is not tried.
  static constexpr std::size_t kMostWorkspace = 1 << 14;  // ints
  static constexpr std::size_t kAutomatonLine = 64 * 1024;
  static constexpr std::uint32_t kGiveUpsBeforeAutomaton = 4;

  Outcome automaton_find(std::string_view text, std::size_t from, std::size_t stop,
                         pcre2_match_data* data) const {
    if (stop - from > kAutomatonLine) return Outcome::Unknown;
    // Its workspace grows with the pattern's states alive at once; a small one first.
    for (std::size_t size = 1024; size <= kMostWorkspace; size *= 4) {
      std::vector<int> workspace(size);
      const int rc =
          pcre2_dfa_match(automaton_, reinterpret_cast<PCRE2_SPTR>(text.data()), stop, from,
                          PCRE2_DFA_SHORTEST, data, automaton_context_, workspace.data(), workspace.size());
      if (rc >= 0) return Outcome::Match;  // 0: more matches than the data holds
      if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
      if (rc != PCRE2_ERROR_DFA_WSSIZE) return Outcome::Unknown;
    }
    return Outcome::Unknown;
  }

  explicit ExactMatcher(pcre2_code* code)
      : code_(code),
        context_(pcre2_match_context_create(nullptr)),
        automaton_context_(pcre2_match_context_create(nullptr)),
        data_(pcre2_match_data_create(1, nullptr)) {}
  pcre2_code* code_;
  pcre2_match_context* context_;
  pcre2_match_context* automaton_context_;
  pcre2_code* automaton_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
  pcre2_match_data* data_;
  // The lines of the call the backtracking matcher gave up on, over all its file searches.
  mutable std::atomic<std::uint32_t> give_ups_{0};
};

// What each byte says of one character of `member`: RE2's reading as written, which is the exact one on
// ASCII bytes but for the vertical tab; a byte above ASCII, a vertical tab or a carriage return is left to
// the engine, and a line feed is no member.
std::array<std::uint8_t, 256> ascii_member_table(const re2::RE2& member) {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t says = kClassByteAsk;
    if (b == '\n') {
      says = kClassByteNone;
    } else if (b < 0x80 && b != '\r' && b != '\x0B') {
      const char one = static_cast<char>(b);
      says = re2::RE2::FullMatch(re2::StringPiece(&one, 1), member) ? kClassByteMatch : kClassByteNone;
    }
    table[static_cast<std::size_t>(b)] = says;
  }
  return table;
}

// The pattern as a run of single-character atoms (a literal ASCII character, a class, a Perl class, '.'),
// with word edges (`\b`, `\B`) anywhere among them, groups without a repeat or '|' of their own read through
// and an atom repeated a fixed number of times (`{n}`) spelled out, two to sixteen atoms (or one beside an
// edge) and one a literal; no other repeat, anchor or alternation: per atom, what each byte says of it
// (RE2's reading as written, which is the exact one on ASCII bytes but for the vertical tab; a byte above
// ASCII, a vertical tab or a carriage return is left to the engine), the edges, and the rarest run of
// literal atoms as the anchor. None for any other pattern.
std::optional<GrepPattern::FixedRun> fixed_run_of(std::string_view pattern, const re2::RE2::Options& options) {
  std::vector<std::string> atoms;
  std::vector<bool> literal_at;
  std::vector<std::uint8_t> edges(1, kRunEdgeNone);  // the last one stands before the next atom
  int depth = 0;
  const auto repeat_follows = [&](std::size_t at) {
    return at < pattern.size() && std::strchr("*+?{", pattern[at]) != nullptr;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    std::size_t next = i + 1;
    bool literal = false;
    if (c == '(') {
      // A group of its own flags, a name or a look-around is not read through.
      if (pattern.substr(i, 2) == "(?") {
        if (pattern.substr(i, 3) != "(?:") return std::nullopt;
        next = i + 3;
      }
      ++depth;
      i = next;
      continue;
    }
    if (c == ')') {
      if (depth == 0 || repeat_follows(next)) return std::nullopt;
      --depth;
      i = next;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return std::nullopt;
      const char e = pattern[i + 1];
      next = i + 2;
      if (e == 'b' || e == 'B') {
        const std::uint8_t edge = e == 'b' ? kRunEdgeBoundary : kRunEdgeNotBoundary;
        // `\b\B` holds nowhere; the engine says so.
        if ((edges.back() != kRunEdgeNone && edges.back() != edge) || repeat_follows(next))
          return std::nullopt;
        edges.back() = edge;
        i = next;
        continue;
      }
      if (std::ispunct(static_cast<unsigned char>(e))) {
        literal = true;
      } else if (std::strchr("wWdDsS", e) == nullptr) {
        return std::nullopt;
      }
    } else if (c == '[') {
      const std::size_t close = class_end(pattern, i);
      if (close == std::string_view::npos) return std::nullopt;
      next = close + 1;
    } else if (c == '.') {
    } else if (static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r' || is_meta(c)) {
      return std::nullopt;
    } else {
      literal = true;
    }
    const std::string atom(pattern.substr(i, next - i));
    std::size_t copies = 1;
    if (next < pattern.size() && pattern[next] == '{') {
      const std::size_t close = pattern.find('}', next);
      if (close == std::string_view::npos || close == next + 1 || close > next + 3) return std::nullopt;
      copies = 0;
      for (std::size_t d = next + 1; d < close; ++d) {
        if (!std::isdigit(static_cast<unsigned char>(pattern[d]))) return std::nullopt;
        copies = copies * 10 + static_cast<std::size_t>(pattern[d] - '0');
      }
      next = close + 1;
      if (copies == 0) return std::nullopt;
    }
    if (repeat_follows(next) || atoms.size() + copies > 16) return std::nullopt;
    for (std::size_t n = 0; n < copies; ++n) {
      atoms.push_back(atom);
      literal_at.push_back(literal);
      edges.push_back(kRunEdgeNone);
    }
    i = next;
  }
  const bool any_edge =
      std::any_of(edges.begin(), edges.end(), [](std::uint8_t e) { return e != kRunEdgeNone; });
  if (depth != 0 || atoms.empty() || (atoms.size() < 2 && !any_edge)) return std::nullopt;
  // The anchor: the rarest run of literal atoms (a longer run finds fewer places than any one byte).
  std::optional<std::size_t> anchor;
  std::string anchor_text;
  int best = 0;
  for (std::size_t j = 0; j < atoms.size();) {
    if (!literal_at[j]) {
      ++j;
      continue;
    }
    std::string text;
    std::size_t stop = j;
    for (; stop < atoms.size() && literal_at[stop]; ++stop) text += atoms[stop].back();
    const int score = rarity(text) + (text.size() >= 2 ? 1024 : 0);
    if (!anchor || score > best) anchor = j, anchor_text = text, best = score;
    j = stop;
  }
  if (!anchor) return std::nullopt;
  GrepPattern::FixedRun run;
  run.anchor = *anchor;
  run.anchor_text = std::move(anchor_text);
  run.edges = std::move(edges);
  for (const auto& atom : atoms) {
    const re2::RE2 member(atom, options);
    if (!member.ok()) return std::nullopt;
    run.tables.push_back(ascii_member_table(member));
  }
  return run;
}

}  // namespace

std::string unicode_perl_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 'Q') {
        const std::size_t stop = quoted_end(pattern, i - 1);
        out += pattern.substr(i - 1, stop - (i - 1));
        i = stop - 1;
        continue;
      }
      std::string_view with;
      switch (e) {
        case 'w':
          with = in_class ? "" : "[";
          break;
        case 'W':
          with = in_class ? "" : "[^";
          break;
        case 's':
          with = in_class ? "" : "[";
          break;
        case 'S':
          with = in_class ? "" : "[^";
          break;
        case 'd':
          out += "\\p{Nd}";
          continue;
        case 'D':
          out += "\\P{Nd}";
          continue;
        default:
          out += c;
          out += e;
          continue;
      }
      if (in_class && (e == 'W' || e == 'S')) {
        // A negated class cannot be spelled inside another class; it keeps RE2's ASCII meaning there.
        out += c;
        out += e;
        continue;
      }
      out += with;
      out += (e == 'w' || e == 'W') ? std::string_view(word_members()) : kSpaceMembers;
      if (!in_class) out += ']';
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        const std::size_t close = pattern.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out += pattern.substr(i, close + 2 - i);
          i = close + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    }
  }
  return out;
}

int grep_byte_rank(unsigned char c) {
  static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";
  if (c == ' ') return 255;
  if (c == '\n' || c == '\t') return 200;
  if (c >= 'a' && c <= 'z') return 190 - static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z') return 100 - static_cast<int>(kLetters.find(static_cast<char>(c - 'A' + 'a')));
  if (c >= '0' && c <= '9') return 120;
  if (std::string_view("()[]{};,.=_-*/\"'<>:&|!+#").find(static_cast<char>(c)) != std::string_view::npos)
    return 130;
  if (c >= 0x80) return 110;
  return 30;
}

bool is_unicode_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  if (unicode::is_alphabetic(c)) return true;
  static const re2::RE2 word_class("[" + word_members() + "]");
  std::string bytes;
  unicode::append_utf8(bytes, c);
  return re2::RE2::FullMatch(bytes, word_class);
}

struct GrepPattern::Compiled {
  std::unique_ptr<re2::RE2> re;
  Edge lead = Edge::None;
  Edge trail = Edge::None;
  bool whole_text_lines = true;
  std::string literal;
  bool literal_folds_case = false;
  std::unique_ptr<LiteralSetFinder> literal_set;
  bool pure_literal = false;    // a match is exactly an occurrence of `literal`
  bool folded_literal = false;  // the same, in either case (the literal set holds RE2's folds of it)
  bool starts_above_ascii = false;
  // `literal_set` is searched in a file's bytes as they are to rule the file out (no text holds U+FFFD).
  bool set_rules_out = false;
  // For a pattern that is one class: per byte, what it says about its line (see line_class_bytes()).
  std::array<std::uint8_t, 256> class_bytes{};
  std::optional<FixedRun> fixed_run;
  std::optional<ClassRun> class_run;
  std::unique_ptr<LiteralSetFinder> fixed_run_finder;  // fixed_run's anchor, when longer than a byte
  bool has_class_bytes = false;
  // The exact engine where RE2's reading is not the Unicode one: asked on every candidate's line when the
  // pattern has an edge or class RE2 cannot check (`exact_always`), else only when the trailing edge
  // check turned a candidate down (another match from the same start may end at a boundary).
  std::unique_ptr<ExactMatcher> exact;
  bool exact_always = false;
  bool multiline = false;
  // On a line of ASCII alone RE2's own reading of the pattern, as written, is the Unicode one (its `\s`
  // leaves out only the vertical tab, so a line holding one is not taken for such a line): such a line
  // (most of them in source trees) is judged by it, and the exact engine reads only the others.
  std::unique_ptr<re2::RE2> ascii_line;
  mutable GrepWatch watch;

  static bool all_ascii(std::string_view text, std::size_t from, std::size_t to) {
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A byte at or above 0x80, or a vertical tab (a zero byte once XORed with 0x0B).
      const std::uint64_t vt = word ^ 0x0B0B0B0B0B0B0B0Bull;
      if ((word | ((vt - 0x0101010101010101ull) & ~vt)) & 0x8080808080808080ull) return false;
    }
    for (; i < to; ++i)
      if (static_cast<unsigned char>(text[i]) >= 0x80 || text[i] == '\x0B') return false;
    return true;
  }

  // Where the line of `at` starts and ends within [from, to).
  static std::size_t line_start(std::string_view text, std::size_t from, std::size_t at) {
    if (at <= from) return at;
    const void* nl = ::memrchr(text.data() + from, '\n', at - from);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : from;
  }
  static std::size_t line_stop(std::string_view text, std::size_t at, std::size_t to) {
    const void* nl = at < to ? std::memchr(text.data() + at, '\n', to - at) : nullptr;
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : to;
  }

  // A region that is one line of ASCII alone (no vertical tab): what RE2 reads of the pattern as written.
  bool ascii_single_line(std::string_view text, std::size_t pos, std::size_t end) const {
    if (!ascii_line || multiline || pos > end) return false;
    if (end > pos && std::memchr(text.data() + pos, '\n', end - pos) != nullptr) return false;
    return all_ascii(text, line_start(text, 0, pos), end);
  }

  // What the caller reads of a match: its span [begin, stop); only `begin`, somewhere on the first
  // matching line; or only whether there is one.
  enum class Want { Span, Line, Exists };

  bool search(std::string_view text, std::size_t pos, std::size_t end, std::size_t& begin, std::size_t& stop,
              Want want = Want::Span) const {
    if (watch.halted()) return false;
    const bool want_span = want == Want::Span;
    if (ascii_single_line(text, pos, end)) {
      re2::StringPiece found;
      if (!ascii_line->Match(text, pos, end, re2::RE2::UNANCHORED, want_span ? &found : nullptr,
                             want_span ? 1 : 0))
        return false;
      if (want_span) {
        begin = static_cast<std::size_t>(found.data() - text.data());
        stop = begin + found.size();
      } else {
        begin = stop = pos;
      }
      return true;
    }
    while (pos <= end) {
      re2::StringPiece m;
      if (pure_literal && lead == Edge::None && trail == Edge::None) {
        if (end < pos) return false;
        const void* hit = ::memmem(text.data() + pos, end - pos, literal.data(), literal.size());
        if (!hit) return false;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        begin = at;
        stop = at + literal.size();
        return true;
      }
      if (!re->Match(text, pos, end, re2::RE2::UNANCHORED, &m, 1)) return false;
      begin = static_cast<std::size_t>(m.data() - text.data());
      stop = begin + m.size();
      const bool edges_hold = edge_holds(lead, text, begin) && edge_holds(trail, text, stop);
      if (exact && (exact_always || (!edges_hold && edge_holds(lead, text, begin)))) {
        // The candidate's line (the rest of the text in multiline mode) is read by the exact engine.
        const std::size_t from = multiline ? pos : std::max(pos, line_start(text, pos, begin));
        const std::size_t to = multiline ? end : line_stop(text, begin, end);
        if (!multiline && ascii_line && all_ascii(text, line_start(text, 0, begin), to)) {
          re2::StringPiece found;
          if (ascii_line->Match(text, from, to, re2::RE2::UNANCHORED, want_span ? &found : nullptr,
                                want_span ? 1 : 0)) {
            if (want_span) {
              begin = static_cast<std::size_t>(found.data() - text.data());
              stop = begin + found.size();
            } else {
              stop = begin;  // the candidate's start, on the matching line
            }
            return true;
          }
          if (to >= end) return false;
          pos = to + 1;
          continue;
        }
        std::size_t b = 0, e = 0;
        const auto started = watch.start_exact();
        const auto outcome = exact->find(text, from, to, b, e, want_span);
        watch.spend_exact(started);
        // A stop, the time bound or an engine limit ends the search here, inside a long line's run of
        // candidates as well as between files.
        if (outcome == ExactMatcher::Outcome::Unknown) watch.halt(GrepHalt::EngineLimit);
        if (watch.poll()) return false;
        if (outcome == ExactMatcher::Outcome::Match) {
          begin = b;
          stop = e;
          return true;
        }
        if (multiline || to >= end) return false;
        pos = to + 1;
        continue;
      }
      if (edges_hold) return true;
      if (begin >= end) return false;
      pos = begin + unicode_sequence_length_or_one(text, begin);
      if (watch.poll()) return false;
    }
    return false;
  }
};

std::optional<GrepPattern> GrepPattern::compile(std::string_view pattern, bool case_insensitive,
                                                bool multiline, std::string* error) {
  auto compiled = std::make_unique<Compiled>();
  std::string core(pattern);
  if (!has_top_level_alternation(core)) {
    const Edge trail = trailing_edge(core);
    if (trail != Edge::None && core.size() > 2) {
      compiled->trail = trail;
      core.resize(core.size() - 2);
    }
    if (core.size() > 2 && core[0] == '\\' && (core[1] == 'b' || core[1] == 'B')) {
      compiled->lead = core[1] == 'b' ? Edge::Boundary : Edge::NotBoundary;
      core.erase(0, 2);
    }
  }
  // The whole-text engine reads '^' and '$' at line breaks; a pattern that names the ends of the text or
  // turns that reading off itself is matched line by line instead.
  if (!multiline) {
    if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos)
      compiled->whole_text_lines = false;
    for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
      for (std::size_t i = at + 2; i < pattern.size() && pattern[i] != ')' && pattern[i] != ':'; ++i)
        if (pattern[i] == 'm') compiled->whole_text_lines = false;
    }
  }
  re2::RE2::Options options;
  options.set_case_sensitive(!case_insensitive);
  options.set_log_errors(false);
  options.set_dot_nl(multiline);
  options.set_never_nl(!multiline);
  // A counted repeat of groups (`(\w+\s?){40}`) outgrows RE2's default budget for its automaton's states,
  // which then falls back to a matcher many times slower; four times that budget keeps it on the automaton.
  options.set_max_mem(std::int64_t{32} << 20);
  UnicodeNeeds needs;
  const std::string candidate = candidate_form(core, needs);
  compiled->re = std::make_unique<re2::RE2>("(?m)" + unicode_perl_classes(candidate), options);
  if (!compiled->re->ok()) {
    // The message names the pattern as given, so compile it once more as written for the error.
    re2::RE2::Options plain;
    plain.set_log_errors(false);
    const re2::RE2 as_given(std::string(pattern), plain);
    if (error) *error = as_given.ok() ? compiled->re->error() : as_given.error();
    return std::nullopt;
  }
  compiled->multiline = multiline;
  if (needs.edges || needs.class_negations || compiled->trail != Edge::None) {
    compiled->exact = ExactMatcher::compile(exact_form(pattern), case_insensitive, multiline);
    compiled->exact_always = compiled->exact && (needs.edges || needs.class_negations);
  }
  // Patterns whose classes or edges the Unicode reading widens: a line of ASCII alone is read by RE2 as
  // they are written, the smaller machine, and for an edge or class RE2 cannot check, the exact reading.
  if (!multiline && (compiled->exact || unicode_perl_classes(pattern) != pattern)) {
    auto ascii = std::make_unique<re2::RE2>("(?m)" + std::string(pattern), options);
    if (ascii->ok()) compiled->ascii_line = std::move(ascii);
  }
  if (!multiline && compiled->whole_text_lines && compiled->lead == Edge::None &&
      compiled->trail == Edge::None && !compiled->exact) {
    if (const std::size_t atom = single_class_length(candidate); atom > 0) {
      const re2::RE2 member("(?m)" + unicode_perl_classes(candidate.substr(0, atom)), options);
      bool any_member = false;
      for (int b = 0; b < 256 && member.ok(); ++b) {
        std::uint8_t says = kClassByteAsk;
        if (b == '\n') {
          says = kClassByteNone;
        } else if (b < 0x80 && b != '\r') {
          const char c = static_cast<char>(b);
          says = re2::RE2::FullMatch(re2::StringPiece(&c, 1), member) ? kClassByteMatch : kClassByteNone;
        }
        any_member = any_member || says == kClassByteMatch;
        compiled->class_bytes[static_cast<std::size_t>(b)] = says;
      }
      // A class with no ASCII member (Han, Greek) is better found by the engine's own scan.
      compiled->has_class_bytes = member.ok() && any_member;
    }
  }
  if (!multiline && compiled->whole_text_lines) {
    if (const auto counted = counted_class(pattern)) {
      const re2::RE2 member(std::string(pattern.substr(0, counted->first)), options);
      if (member.ok()) {
        GrepPattern::ClassRun run;
        run.least = counted->second;
        run.table = ascii_member_table(member);
        // A class with no ASCII member (Han, Greek) is better found by the engine's own scan.
        if (std::find(run.table.begin(), run.table.end(), kClassByteMatch) != run.table.end())
          compiled->class_run = run;
      }
    }
  }
  if (!multiline && !case_insensitive && compiled->whole_text_lines) {
    compiled->fixed_run = fixed_run_of(pattern, options);
    if (compiled->fixed_run && compiled->fixed_run->anchor_text.size() > 1) {
      compiled->fixed_run_finder =
          LiteralSetFinder::compile(LiteralSet{{compiled->fixed_run->anchor_text}, false});
      compiled->fixed_run->anchor_finder = compiled->fixed_run_finder.get();
    }
  }
  std::string lowest, highest;
  if (compiled->lead == Edge::None && compiled->re->PossibleMatchRange(&lowest, &highest, 4) &&
      !lowest.empty())
    compiled->starts_above_ascii = static_cast<unsigned char>(lowest[0]) >= 0x80;
  std::string literal = rarest_required_run(core);
  bool ascii = true;
  for (const char c : literal) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (case_insensitive && !ascii) literal.clear();
  // A single byte is looked for with memchr, in its case only (and never one above ASCII, a piece of a
  // character).
  if (literal.size() == 1 && (case_insensitive || !ascii)) literal.clear();
  if (!literal.empty()) {
    compiled->pure_literal = !case_insensitive && re2::RE2::QuoteMeta(literal) == core;
    compiled->folded_literal = case_insensitive && re2::RE2::QuoteMeta(literal) == core;
    if (case_insensitive)
      for (char& c : literal) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    compiled->literal = std::move(literal);
    compiled->literal_folds_case = case_insensitive;
  }
  if (!multiline) {
    std::optional<LiteralSet> set;
    if (compiled->literal.size() <= 1 || compiled->literal_folds_case) {
      set = required_literal_set(core, case_insensitive);
      // A set of longer texts (an alternation's branches) finds fewer lines than one byte does.
      if (set && compiled->literal.size() == 1) {
        compiled->literal.clear();
        compiled->pure_literal = compiled->folded_literal = false;
      }
    } else {
      set = LiteralSet{{compiled->literal}, false};
    }
    if (set) {
      compiled->literal_set = LiteralSetFinder::compile(*set);
      // An occurrence in the repaired text that overlaps no U+FFFD put in by the repair is one in the bytes.
      compiled->set_rules_out = compiled->literal_set &&
                                std::none_of(set->texts.begin(), set->texts.end(), [](const std::string& t) {
                                  return t.find("\xEF\xBF\xBD") != std::string::npos;
                                });
    }
  }
  return GrepPattern(std::move(compiled));
}

GrepPattern::GrepPattern(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
GrepPattern::GrepPattern(GrepPattern&&) noexcept = default;
GrepPattern& GrepPattern::operator=(GrepPattern&&) noexcept = default;
GrepPattern::~GrepPattern() = default;

bool GrepPattern::find(std::string_view text, std::size_t pos, std::size_t& begin, std::size_t& end) const {
  return compiled_->search(text, pos, text.size(), begin, end);
}

bool GrepPattern::find_line(std::string_view text, std::size_t pos, std::size_t& at) const {
  std::size_t stop = 0;
  return compiled_->search(text, pos, text.size(), at, stop, Compiled::Want::Line);
}

bool GrepPattern::find_in_line(std::string_view line, std::size_t& begin, std::size_t& end) const {
  return compiled_->search(line, 0, line.size(), begin, end);
}

bool GrepPattern::find_between(std::string_view text, std::size_t pos, std::size_t stop, std::size_t& begin,
                               std::size_t& end) const {
  return compiled_->search(text, pos, stop, begin, end);
}

bool GrepPattern::has_ascii_reading() const { return compiled_->ascii_line && !compiled_->multiline; }

bool GrepPattern::find_line_ascii(std::string_view text, std::size_t pos, std::size_t stop,
                                  std::size_t& at) const {
  const Compiled& c = *compiled_;
  if (c.watch.halted() || pos > stop) return false;
  re2::StringPiece found;
  if (!c.ascii_line->Match(text, pos, stop, re2::RE2::UNANCHORED, &found, 1)) return false;
  at = static_cast<std::size_t>(found.data() - text.data());
  return true;
}

bool GrepPattern::matches_between(std::string_view text, std::size_t pos, std::size_t stop) const {
  const Compiled& c = *compiled_;
  // A word edge is checked at the match's ends, and a pure literal is found without the engine: both need
  // the position.
  if (c.lead != Edge::None || c.trail != Edge::None || c.pure_literal || c.exact ||
      c.ascii_single_line(text, pos, stop)) {
    std::size_t begin = 0, end = 0;
    return c.search(text, pos, stop, begin, end, Compiled::Want::Exists);
  }
  if (stop < pos) return false;
  return c.re->Match(text, pos, stop, re2::RE2::UNANCHORED, nullptr, 0);
}

bool GrepPattern::ruled_out(std::string_view bytes) const {
  const Compiled& c = *compiled_;
  // One ASCII byte is where it was in the repaired text.
  if (c.literal.size() == 1 && !c.literal_folds_case)
    return std::memchr(bytes.data(), c.literal[0], bytes.size()) == nullptr;
  return c.set_rules_out && c.literal_set->find(bytes, 0) == std::string_view::npos;
}

bool GrepPattern::whole_text_lines() const { return compiled_->whole_text_lines; }
const std::string& GrepPattern::required_literal() const { return compiled_->literal; }
bool GrepPattern::literal_folds_case() const { return compiled_->literal_folds_case; }
const LiteralSetFinder* GrepPattern::literal_set() const { return compiled_->literal_set.get(); }
bool GrepPattern::literal_set_is_exact() const {
  return compiled_->literal_set && compiled_->folded_literal && compiled_->lead == Edge::None &&
         compiled_->trail == Edge::None;
}
bool GrepPattern::pure_literal() const {
  return compiled_->pure_literal && compiled_->lead == Edge::None && compiled_->trail == Edge::None;
}
bool GrepPattern::starts_above_ascii() const { return compiled_->starts_above_ascii; }
GrepWatch& GrepPattern::watch() const { return compiled_->watch; }
const GrepPattern::FixedRun* GrepPattern::fixed_run() const {
  return compiled_->fixed_run ? &*compiled_->fixed_run : nullptr;
}
const GrepPattern::ClassRun* GrepPattern::class_run() const {
  return compiled_->class_run ? &*compiled_->class_run : nullptr;
}
const std::uint8_t* GrepPattern::line_class_bytes() const {
  return compiled_->has_class_bytes ? compiled_->class_bytes.data() : nullptr;
}

}  // namespace tarvo::runtime::tools::file
