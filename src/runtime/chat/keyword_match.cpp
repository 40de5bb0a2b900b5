/*
 * Searches byte by byte and case-sensitively, and the list form stops at the first keyword found.
 */
#include "runtime/chat/keyword_match.h"

#include <algorithm>

namespace tarvo::runtime::chat {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool contains_keyword(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return false;
  // Bytes from 0x80 up are not word bytes either, so an ASCII keyword enclosed by Chinese
  // characters still counts as a whole word.
  if (!is_ascii(keyword)) return text.find(keyword) != std::string_view::npos;
  // A rejected hit moves the search on by one byte: "cat" in "concat cat" fails at 3, after "n",
  // and matches at 7.
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    const bool open = at == 0 || !is_word_byte(text[at - 1]);
    const std::size_t end = at + keyword.size();
    const bool close = end >= text.size() || !is_word_byte(text[end]);
    if (open && close) return true;
  }
  return false;
}

bool contains_any_keyword(std::string_view text, std::initializer_list<std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [text](std::string_view keyword) { return contains_keyword(text, keyword); });
}

}  // namespace tarvo::runtime::chat
