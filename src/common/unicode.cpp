/*
 * Decodes, checks, trims, case-maps and segments UTF-8 text by byte offset, with ICU supplying the
 * Unicode data. next_scalar is the shared step: counting, cutting, trimming from the front and
 * repairing all walk the text through it, and it reads an ill-formed sequence as U+FFFD while
 * still moving forward. Case mapping repairs its input first, then runs ICU with a case map kept
 * per thread. The trim functions return views into the caller's text, which must outlive them.
 */
#include "common/unicode.h"

#include <cstring>

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uset.h>

#include <memory>

namespace tarvo::unicode {

namespace {

// ICU takes signed 32-bit lengths and offsets, so text passed through here must stay below 2^31
// bytes.
std::int32_t as_length(std::size_t n) { return static_cast<std::int32_t>(n); }

using CaseMapPtr = std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>;

// Each thread opens its map at its first call and closes it when the thread ends, so no lock is
// needed. The pointer must not be handed to another thread.
UCaseMap* root_case_map() {
  thread_local CaseMapPtr map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return CaseMapPtr(ucasemap_open("", 0, &status), &ucasemap_close);
  }();
  return map.get();
}

template <class Mapper>
std::string map_case(std::string_view input, Mapper mapper) {
  std::string text = to_valid_utf8_lossy(input);
  if (text.empty()) return text;
  // Mapped text can outgrow its source: ten U+0390 take 20 bytes but upper-case to 60, past the 36
  // allotted here. ICU then reports the length it needs and the second attempt gets exactly that
  // size.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = mapper(root_case_map(), out.data(), as_length(out.size()), text.data(),
                            as_length(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // Output that fills the buffer exactly only raises ICU's not-terminated warning, which is not
    // a failure. A real error gives back the repaired text unmapped.
    if (U_FAILURE(status)) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return text;
}

}  // namespace

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t length = as_length(text.size());
  std::int32_t i = 0;
  while (i < length) {
    // Runs of ASCII, the bulk of most texts, go eight bytes at a time.
    while (length - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the machine's byte
      // order. The memcpy lets s + i be unaligned.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // U8_NEXT reads s[i] without a check, and the ASCII loop can stop exactly at length, as it
    // does for 16 ASCII bytes.
    if (i >= length) break;
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return static_cast<std::size_t>(start);
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !first_invalid_utf8(text); }

std::string to_valid_utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
  return out;
}

// For "héllo" and a count of 2, pos goes 0, 1, 3, so the result is three bytes. Ill-formed bytes
// are copied as they stand, not replaced.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) (void)next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

// Requires pos below text.size(), since the first byte is read unchecked. Each call moves pos by
// at least one byte, even on ill-formed input; the loops built on it need that to end.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = as_length(pos);
  UChar32 c;
  U8_NEXT(s, i, as_length(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::uint8_t buffer[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
  (void)error;  // cannot happen: c is a valid scalar and the buffer holds any of them
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    char32_t c = next_scalar(text, next);
    if (!is_white_space(c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = as_length(text.size());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    // An ill-formed sequence stops the trimming here, just as its U+FFFD does in trim_start.
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string to_lower(std::string_view text) { return map_case(text, &ucasemap_utf8ToLower); }
std::string to_upper(std::string_view text) { return map_case(text, &ucasemap_utf8ToUpper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_scalar(text, pos);
  return count;
}

bool is_white_space(char32_t c) {
  // ASCII by hand: trimming reads every text's first and last characters, most of them ASCII.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }

// Wider than decimal digits: "½" (No) and the Roman numeral U+2167 (Nl) count too.
bool is_numeric(char32_t c) {
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  std::vector<std::size_t> out{0};
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  // Over the UTF-8 itself, so the iterator's positions are byte offsets.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // ICU calls do nothing once status holds a failure, so if the text could not be opened, breaks
  // is null and the steps below are skipped.
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  if (U_SUCCESS(status)) {
    for (int32_t at = ubrk_next(breaks); at != UBRK_DONE; at = ubrk_next(breaks))
      out.push_back(static_cast<std::size_t>(at));
  }
  if (breaks) ubrk_close(breaks);
  if (utext) utext_close(utext);
  // A completed walk ends on text.size(), so any other last entry means ICU failed.
  if (out.back() != text.size()) {
    // Without the iterator: every scalar boundary, which at least never cuts a character.
    out.assign({0});
    for (std::size_t pos = 0; pos < text.size();) {
      (void)next_scalar(text, pos);
      out.push_back(pos);
    }
  }
  return out;
}

const std::vector<std::pair<char32_t, char32_t>>& alphabetic_beyond_letters_and_marks() {
  // Built once, at the first call, even when threads race for it; whatever that call yields, an
  // empty list after an ICU error included, is kept for the process.
  static const std::vector<std::pair<char32_t, char32_t>> ranges = [] {
    std::vector<std::pair<char32_t, char32_t>> out;
    static constexpr UChar kPattern[] = u"[[:Alphabetic:]-[:L:]-[:Nl:]-[:M:]]";
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openPattern(kPattern, -1, &status);
    if (U_FAILURE(status)) return out;
    const int32_t count = uset_getItemCount(set);
    for (int32_t i = 0; i < count; ++i) {
      UChar32 start = 0, end = 0;
      status = U_ZERO_ERROR;
      // uset_getItem returns 0 for a range and a string's length for a string item, so only ranges
      // are kept.
      if (uset_getItem(set, i, &start, &end, nullptr, 0, &status) == 0 && U_SUCCESS(status))
        out.emplace_back(static_cast<char32_t>(start), static_cast<char32_t>(end));
    }
    uset_close(set);
    return out;
  }();
  return ranges;
}

}  // namespace tarvo::unicode
