#pragma once
// Grep's compiled pattern. RE2 reads `\w`, `\d`, `\s` and `\b` as ASCII; the search treats text as
// Unicode, so those classes are rewritten to their Unicode forms, and a word boundary at either end of the
// pattern is checked here against Unicode word characters. What RE2 cannot say in Unicode terms (a `\b` or
// `\B` anywhere else, a `\W` or `\S` inside a class with other members) RE2 reads in a wider form that
// finds the candidate lines, and PCRE2 reads each candidate's line exactly, within step and memory limits:
// a line it cannot settle within them halts the search (see grep_watch.h) rather than letting the wider
// form answer. Line-mode patterns are compiled so that no
// match crosses a line break, which lets the search run over a whole file at once and find the lines
// around each match afterwards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/file/grep_watch.h"

namespace re2 {
class RE2;
}

namespace tarvo::runtime::tools::file {

class LiteralSetFinder;

// What one byte of a line says about a single-class pattern's match on that line.
inline constexpr std::uint8_t kClassByteNone = 0;   // nothing: look at the other bytes
inline constexpr std::uint8_t kClassByteMatch = 1;  // the byte alone is a match, so its line matches
inline constexpr std::uint8_t kClassByteAsk = 2;    // only the engine can tell (above ASCII, '\r')

// The word edge a fixed run asks for between two of its positions (see GrepPattern::FixedRun).
inline constexpr std::uint8_t kRunEdgeNone = 0;
inline constexpr std::uint8_t kRunEdgeBoundary = 1;     // `\b`
inline constexpr std::uint8_t kRunEdgeNotBoundary = 2;  // `\B`

// `\w`, `\W`, `\d`, `\D`, `\s`, `\S` outside a character class, and `\w`, `\d`, `\D`, `\s` inside one,
// replaced by Unicode classes; everything else is copied as written.
std::string unicode_perl_classes(std::string_view pattern);

// How common a byte is in the text people search (source, prose, logs), higher for commoner bytes: the
// rarest byte of a literal is the one to look for, and the rarest literal of a pattern the one to rely on.
int grep_byte_rank(unsigned char c);

// A word character as the search's `\w` has it: letters, marks, decimal digits, connector punctuation.
bool is_unicode_word_char(char32_t c);

class GrepPattern {
 public:
  // The pattern compiled for one search; an error carries RE2's message.
  struct Compiled;
  static std::optional<GrepPattern> compile(std::string_view pattern, bool case_insensitive, bool multiline,
                                            std::string* error);
  GrepPattern(GrepPattern&&) noexcept;
  GrepPattern& operator=(GrepPattern&&) noexcept;
  ~GrepPattern();

  // The next match that starts at or after `pos` in `text`, as [begin, end); in line mode no match spans
  // a '\n'. `text` is the whole context (a file, or one line when searching line by line).
  bool find(std::string_view text, std::size_t pos, std::size_t& begin, std::size_t& end) const;
  // Whether a match starts at or after `pos`, and in `at` an offset at or after `pos` on the line of the
  // first (not always the match's own start): for a caller that reads whole lines.
  bool find_line(std::string_view text, std::size_t pos, std::size_t& at) const;
  // The same, for a match that ends by `stop` (a line's end) with `text` still the context.
  bool find_between(std::string_view text, std::size_t pos, std::size_t stop, std::size_t& begin,
                    std::size_t& end) const;
  // The same, for a line given alone (a file whose lines end in "\r\n", or a pattern that names the start
  // or end of the whole text).
  bool find_in_line(std::string_view line, std::size_t& begin, std::size_t& end) const;
  // Whether RE2's reading of the pattern as written is the exact one on text of ASCII alone without a
  // vertical tab (see find_line_ascii); false where the pattern has no such reading or is read across lines.
  bool has_ascii_reading() const;
  // find_line() for a region [pos, stop) of whole lines of such text (stop at a line's end): one pass of
  // the smaller machine, with no candidate to read again.
  bool find_line_ascii(std::string_view text, std::size_t pos, std::size_t stop, std::size_t& at) const;
  // Whether a match lies in [pos, stop) of `text`, for a caller that needs no position: the engine is then
  // asked only whether one exists, which spares it the pass that finds where a match starts.
  bool matches_between(std::string_view text, std::size_t pos, std::size_t stop) const;
  // The bytes of a file hold none of the texts every match contains, so neither they nor their repair to
  // valid UTF-8 (which only puts U+FFFD in place of bytes above ASCII) holds a match; false when that
  // cannot be told without the engine.
  bool ruled_out(std::string_view bytes) const;
  // Whether a whole file may be searched at once in line mode; false for patterns that read `\A`, `\z`
  // or switch the multi-line flag themselves.
  bool whole_text_lines() const;
  // A text every match contains (in the pattern's case rules), to skip to before running the engine; empty
  // when there is none worth using.
  const std::string& required_literal() const;
  bool literal_folds_case() const;
  // A scan for a set of texts one of which every match contains (the required literal alone where there
  // is one; the branches of an alternation; a literal in either case); null when there is none.
  const LiteralSetFinder* literal_set() const;
  // Every occurrence literal_set() finds is a match (a literal searched in either case), so the engine
  // need not look at its line.
  bool literal_set_is_exact() const;
  // A match is exactly an occurrence of required_literal(): no line ending, case or class plays a part.
  bool pure_literal() const;
  // Every match begins with a byte above ASCII (a class of Greek or Han letters, say): text before the
  // first such byte cannot hold one.
  bool starts_above_ascii() const;
  // For a pattern that is one character class, alone or repeated (`\w+`, `[A-Z]`, `\d+`) and with a
  // member in ASCII: a table of 256 kClassByte* values, so that a line's match is settled by its bytes and
  // the engine runs only on lines that hold a byte it alone can judge; null for every other pattern.
  const std::uint8_t* line_class_bytes() const;
  // For a pattern that is one character class repeated at least twice (`[^\W_]{12}`, `\d{4,}`, `[A-Z]{2,5}`):
  // what each byte says of one character (kClassByteMatch: an ASCII member; kClassByteAsk: only the engine
  // can tell) and the fewest members a match holds in a row, so that a line holding that many member bytes
  // in a row matches and the engine reads only a line that does not but holds a byte it alone can judge.
  // Null for every other pattern.
  struct ClassRun {
    std::array<std::uint8_t, 256> table{};
    std::size_t least = 0;
  };
  const ClassRun* class_run() const;
  // For a pattern that is a short run of single characters, at least one of them a literal, with word
  // edges anywhere among them, plain groups read through and a character repeated a fixed number of times
  // (`[\W\d]x[\W\d]`, `a.c`, `(\bint)\s`, `\w\Bing\b`, `\d{4}-\d{2}`): per position a table of 256
  // kClassByte* values (kClassByteMatch: a member; kClassByteAsk: only the engine can tell), the word edge
  // asked before each position and after the last, and the run of literal positions to look for. Null for
  // every other pattern.
  struct FixedRun {
    std::vector<std::array<std::uint8_t, 256>> tables;
    // tables.size() + 1 of kRunEdge*: edges[j] stands before position j, the last one after the run.
    std::vector<std::uint8_t> edges;
    // The first of the literal positions looked for, and their text; a text longer than a byte is found by
    // `anchor_finder` (one byte, or no finder, by memchr of that byte).
    std::size_t anchor = 0;
    std::string anchor_text;
    const LiteralSetFinder* anchor_finder = nullptr;
  };
  const FixedRun* fixed_run() const;
  // The search's watch: armed by the caller, polled by the matching, halted by an engine limit. Once it is
  // halted every find answers false.
  GrepWatch& watch() const;

 private:
  explicit GrepPattern(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tarvo::runtime::tools::file
