// Globs become RE2 programs: RE2 matches in linear time and handles the Unicode case folding, so the
// translation only has to get the syntax right.
#include "common/glob.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/unicode.h"

namespace tarvo {

namespace {

// Every literal is written as a hex escape, so no pattern character can act as regex syntax: "."
// becomes "\x{2e}".
std::string escaped(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

// Recursive-descent translator making one pass over the pattern. All methods advance the shared
// pos_ and append regex text to the caller's string; the first error stops the run.
class Translator {
 public:
  Translator(std::string_view pattern, GlobOptions options) : p_(pattern), options_(options) {}

  Result<std::string> run() {
    std::string out;
    if (auto stop = sequence(out, false); !stop) return fail(stop.error());
    return out;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }
  char32_t take() { return unicode::next_scalar(p_, pos_); }

  // The (?s:) flag lets the dot match a newline too, which RE2 excludes by default.
  std::string any_char() const { return options_.literal_separator ? "[^/]" : "(?s:.)"; }

  // Translates up to the end or, inside an alternative group, up to its "," or "}" (left unread).
  Status sequence(std::string& out, bool in_group) {
    while (!at_end()) {
      const char c = peek();
      // "," is special only inside a group; at the top level it falls through to the literal
      // branch.
      if (in_group && (c == ',' || c == '}')) return {};
      if (c == '\\' && options_.backslash_escape) {
        ++pos_;
        if (at_end()) return fail("dangling '\\'");
        out += escaped(take());
      } else if (c == '?') {
        ++pos_;
        out += any_char();
      } else if (c == '*') {
        star(out);
      } else if (c == '[') {
        ++pos_;
        if (auto s = char_class(out); !s) return s;
      } else if (c == '{') {
        ++pos_;
        if (auto s = group(out); !s) return s;
      } else if (c == '}') {
        return fail("unopened alternate group; missing '{'");
      } else {
        out += escaped(take());
      }
    }
    if (in_group) return fail("unclosed alternate group; missing '}'");
    return {};
  }

  // Consumes the whole run of stars, so three or more act like two. Only a lone star is held back
  // by literal_separator.
  void star(std::string& out) {
    const std::size_t start = pos_;
    while (!at_end() && peek() == '*') ++pos_;
    if (pos_ - start == 1) {
      out += options_.literal_separator ? "[^/]*" : "(?s:.)*";
      return;
    }
    const bool component_start = start == 0 || p_[start - 1] == '/';
    if (component_start && !at_end() && peek() == '/') {
      ++pos_;
      out += "(?:(?s:.)*/)?";
      return;
    }
    out += "(?s:.)*";
  }

  // Starts after the "{". Each turn translates one alternative through sequence, which calls back
  // here for nested groups; "{a,b}" gives "(?:\x{61}|\x{62})".
  Status group(std::string& out) {
    out += "(?:";
    for (;;) {
      if (auto s = sequence(out, true); !s) return s;
      if (at_end()) return fail("unclosed alternate group; missing '}'");
      if (peek() == ',') {
        ++pos_;
        out += '|';
        continue;
      }
      ++pos_;  // the closing "}"
      out += ')';
      return {};
    }
  }

  // Callers make sure that a character is left, since peek does no bounds check. Only the escape
  // branch can run out of input here.
  Result<char32_t> class_member() {
    if (peek() == '\\' && options_.backslash_escape) {
      ++pos_;
      if (at_end()) return fail("unclosed character class; missing ']'");
    }
    return take();
  }

  Status char_class(std::string& out) {
    std::string items;
    bool negated = false;
    if (!at_end() && (peek() == '!' || peek() == '^')) {
      negated = true;
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (at_end()) return fail("unclosed character class; missing ']'");
      // A "]" in first position is a member, so "[]a]" holds "]" and "a".
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      auto low = class_member();
      if (!low) return fail(low.error());
      // A "-" makes a range only when a member follows it; in "[a-]" it stands for itself.
      if (pos_ + 1 < p_.size() && peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto high = class_member();
        if (!high) return fail(high.error());
        if (*high < *low) return fail("invalid range; '" + utf8(*low) + "' > '" + utf8(*high) + "'");
        items += escaped(*low) + "-" + escaped(*high);
      } else {
        items += escaped(*low);
      }
    }
    // Without this, "[!a]" would match "/" although "?" and "*" stop there.
    if (negated && options_.literal_separator) items += "/";
    out += negated ? "[^" : "[";
    out += items;
    out += ']';
    return {};
  }

  static std::string utf8(char32_t c) {
    std::string s;
    unicode::append_utf8(s, c);
    return s;
  }

  std::string_view p_;
  GlobOptions options_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<GlobMatcher> GlobMatcher::compile(std::string_view pattern, GlobOptions options) {
  auto translated = Translator(pattern, options).run();
  if (!translated) return fail(Error("invalid glob " + std::string(pattern), translated.error()));
  RE2::Options re_options;
  // Failures are returned to the caller with the pattern in the message, so RE2 need not log them
  // as well.
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(!options.case_insensitive);
  auto program = std::make_shared<const RE2>(*translated, re_options);
  // A translated pattern can still be refused by RE2, for example when the program exceeds its
  // memory budget.
  if (!program->ok()) return fail(Error("invalid glob " + std::string(pattern), Error(program->error())));
  return GlobMatcher(std::string(pattern), std::move(program));
}

bool GlobMatcher::matches(std::string_view text) const {
  // FullMatch anchors both ends, so the translation needs no anchors. The null test makes a
  // moved-from matcher match nothing.
  return program_ && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *program_);
}

// Compiles the pattern on every call; for many texts, keep a GlobMatcher instead.
bool glob_match(std::string_view pattern, std::string_view text, GlobOptions options) {
  auto matcher = GlobMatcher::compile(pattern, options);
  return matcher && matcher->matches(text);
}

}  // namespace tarvo
