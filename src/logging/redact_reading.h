#pragma once
// How the redactor reads a text before its rules look at it: escapes and entities decoded, look-alike
// letters and spaces brought to ASCII, invisible characters dropped, each byte remembering what it was read
// from. A credential hidden behind "&#115;k-", "%25252573k-", "ｓｋ-", "Bearer\u00A0x", a soft hyphen or
// UTF-16's zero bytes is then seen as it would be written plainly, and what a rule finds is mapped back onto
// the bytes of the original text.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::logging::redact {

// One reading of a text, and for each of its bytes where in the original text its source begins (`from`,
// one entry more: the end) and ends (`to`).
struct ReadText {
  std::string text;
  std::vector<std::size_t> from;
  std::vector<std::size_t> to;

  // The original range a range of this reading was read from.
  std::pair<std::size_t, std::size_t> original(std::size_t begin, std::size_t end) const {
    begin = std::min(begin, text.size());
    end = std::min(std::max(end, begin), text.size());
    return {from[begin], end == begin ? from[begin] : to[end - 1]};
  }
};

struct ReadingRules {
  // Line breaks and blanks (as they are or escaped), the backslashes of escapes and the join of two strings
  // ("…" "…", "…" + "…") read as nothing: a value cut by a line break or a space, split across two strings,
  // or behind escaped quotes of any depth, reads as one run. For looking a known value up, not
  // for the rules, which end values at line breaks.
  bool join_lines = false;
  // "=HH" and soft line breaks of quoted-printable text.
  bool quoted_printable = false;
};

// One layer read: "%HH" and "%uHHHH" behind any number of "25"s (a value %-encoded any number of times),
// HTML entities (decimal, hex and the named ones a text uses for punctuation), "\\" and "\t" behind a
// backslash, "\xHH", "\uHHHH", "\u{H…}" and octal "\ooo" behind any number of backslashes, Unicode spaces
// as " ", soft hyphens, zero-width characters and zero bytes dropped, full-width
// forms as their ASCII letters. `outer` maps `text` onto the original (none: `text` is the original). None
// when the layer reads the same as `text`.
std::optional<ReadText> read_layer(std::string_view text, const ReadText* outer, ReadingRules rules);

// One run of base64 characters in a text (either alphabet, whole groups of four): where it stands and the
// bytes it decodes to, inflated when they are a gzip or zlib stream (`inflated`: the bytes no longer map
// onto the characters).
struct Base64Run {
  std::size_t start = 0;
  std::size_t size = 0;
  std::string decoded;
  bool inflated = false;
  // A compressed stream past what one text may have inflated (64 streams, 1 MiB): not read, `decoded` empty.
  bool unread = false;
};

// Every run of base64 long enough to hold a credential (16 characters and more), decoded; only those that
// hold a compressed stream when `compressed_only`.
void for_each_base64_run(std::string_view text, bool compressed_only,
                         const std::function<void(const Base64Run&)>& found);

// Up to `layers` layers read one over another; none when the first reads the same.
std::optional<ReadText> read_deep(std::string_view text, int layers, ReadingRules rules);

}  // namespace tarvo::logging::redact
