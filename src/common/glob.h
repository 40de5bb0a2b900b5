#pragma once
// Shell-style glob patterns matched against a whole text (a path, a file name).
//
//   ?        any one character                 *      any run of characters (the empty run included)
//   **       any run, "/" included; "**/" at the start of a component also matches no component at all,
//            so "a/**/b" matches "a/b"
//   [abc] [a-z] [!a-z] [^a-z]   one character of (or, negated, not of) the class; a "]" right after the
//            opening (or after its "!"/"^") is a member
//   {a,b,c}  one of the alternatives, which are patterns themselves (nesting allowed)
//   \x       the character x itself (unless backslash escapes are off, when "\" is an ordinary character)
//
// Matching is case-sensitive unless asked otherwise. "*" and "?" cross "/" unless literal_separator is set,
// when they stop at it and only "**" crosses it. A class without its "]", an alternative group without its
// "}", a "}" without its "{", a range whose ends are reversed and a pattern that ends in an escaping
// backslash do not compile. Matching runs in time linear in the text (the pattern becomes an RE2 program),
// so a pattern from outside cannot hang a caller.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace tarvo {

struct GlobOptions {
  bool case_insensitive = false;
  bool literal_separator = false;
  bool backslash_escape = true;
};

class GlobMatcher {
 public:
  static Result<GlobMatcher> compile(std::string_view pattern, GlobOptions options = {});

  // True when the whole text matches.
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  GlobMatcher(std::string pattern, std::shared_ptr<const re2::RE2> program)
      : pattern_(std::move(pattern)), program_(std::move(program)) {}
  std::string pattern_;
  std::shared_ptr<const re2::RE2> program_;
};

// One-off match; a pattern that does not compile matches nothing.
bool glob_match(std::string_view pattern, std::string_view text, GlobOptions options = {});

}  // namespace tarvo
