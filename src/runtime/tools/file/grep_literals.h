#pragma once
// A set of texts one of which every match of a pattern contains (the branches of an alternation, the
// members of a small class before a literal), and a search for the next occurrence of any of them, so that
// the exact engine only checks the lines that hold one. The multi-literal scan is Hyperscan's.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::runtime::tools::file {

struct LiteralSet {
  std::vector<std::string> texts;  // none holds a line break; each at least two bytes
  bool caseless = false;           // ASCII letters match either case (the texts are lower case)
};

// Reads the pattern as written (before the Unicode rewriting), with `\b` edges taken off; none when some
// branch has no literal run worth looking for, or the pattern uses flags or quoting that would make one
// unsafe to rely on. At most `kMaxLiteralSet` texts.
inline constexpr std::size_t kMaxLiteralSet = 64;
std::optional<LiteralSet> required_literal_set(std::string_view pattern, bool case_insensitive);

// One compiled set. Not safe to share between threads (it holds its scan scratch).
class LiteralSetFinder {
 public:
  // None when the scan cannot be built here (a processor the library does not run on).
  static std::unique_ptr<LiteralSetFinder> compile(const LiteralSet& set);
  ~LiteralSetFinder();
  LiteralSetFinder(const LiteralSetFinder&) = delete;
  LiteralSetFinder& operator=(const LiteralSetFinder&) = delete;

  // A byte position inside the first occurrence (by its end) of any text at or after `pos`; npos when
  // there is none.
  std::size_t find(std::string_view text, std::size_t pos) const;

 private:
  struct Impl;
  explicit LiteralSetFinder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::runtime::tools::file
