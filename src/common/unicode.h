#pragma once
// Unicode text helpers over UTF-8 strings: validation, White_Space trimming, full case mapping,
// scalar (code point) counts and character classes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::unicode {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Byte offset of the first invalid sequence, or none for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view text);

// Removes characters with the White_Space property (ASCII blanks, U+00A0, U+2028, U+3000, ...) at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Removes the six ASCII blanks (space, \t, \n, \r, \f, \v) at both ends, and nothing else: for header
// values and tokens, where a non-ASCII space is part of the value.
std::string_view trim_ascii(std::string_view text);

// Whether every byte is a tab or visible ASCII (0x20..0x7E): the header values taken as they came, an
// answer's request id, digest or content type.
bool visible_ascii_or_tab(std::string_view value);

// Full, locale-independent case mapping (one character may become several, e.g. "ß" upper-cases to "SS";
// a final capital sigma lower-cases to "ς"). Invalid sequences become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Only A-Z lower-cased: for extensions, keys and other ASCII tokens.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values (code points); each invalid byte sequence counts as one.
std::size_t scalar_count(std::string_view text);
// The first `count` scalar values of `text` (all of it when shorter), cut only at a scalar's start.
std::string first_scalars(std::string_view text, std::size_t count);

// Character classes of one scalar value.
bool is_white_space(char32_t c);  // White_Space property
bool is_alphabetic(char32_t c);   // Alphabetic property (letters, including ideographs and letter numbers)
bool is_letter(char32_t c);       // general category L*
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);
// The ranges of scalars that are Alphabetic without being a letter, a letter number or a mark (circled
// letters and the like): what `\p{Alphabetic}` adds to those categories, for regex engines that know
// only general categories. Ascending, inclusive.
const std::vector<std::pair<char32_t, char32_t>>& alphabetic_beyond_letters_and_marks();

// Decodes the scalar starting at byte `pos` and advances `pos` past it; invalid sequences give U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The byte offsets in `text` (UTF-8) where one user-perceived character (extended grapheme cluster) ends
// and the next begins, 0 and text.size() included, ascending: a cut there never parts a base from its
// combining marks, a ZWJ sequence or a flag.
std::vector<std::size_t> grapheme_boundaries(std::string_view text);
// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace tarvo::unicode
