/*
 * Replaces numbered placeholder tokens in a finished reply, working on a copy of the input. Each
 * category is tried first in its bracketed form, then bare, and passes repeat until none finds a
 * token. This ends because a replacement removes a category name and adds none.
 */
#include "llm/masking.h"

#include <array>

namespace tarvo::llm {

namespace {

constexpr std::array<std::string_view, 6> kCategories = {"PERSON", "COMPANY", "EMAIL",
                                                         "PHONE",  "ID_CARD", "BANK_CARD"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Replaces [start, end of the digits after `digits_from`] plus one "]" right after them; false when no digit
// follows.
bool replace_token(std::string& text, std::size_t start, std::size_t digits_from) {
  // For "[PHONE_12]" digits_from is 7, the digits end at 9 and the bracket moves end to 10, so ten
  // characters are replaced.
  std::size_t end = digits_from;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == digits_from) return false;
  if (end < text.size() && text[end] == ']') ++end;
  text.replace(start, end - start, kMaskedReplacement);
  return true;
}

bool sweep_category(std::string& text, std::string_view category) {
  const std::string name = std::string(category) + "_";
  const std::string bracketed = "[" + name;
  if (auto at = text.find(bracketed);
      at != std::string::npos && replace_token(text, at, at + bracketed.size()))
    return true;
  auto at = text.find(name);
  if (at == std::string::npos || (at > 0 && text[at - 1] == '[')) return false;
  return replace_token(text, at, at + name.size());
}

}  // namespace

std::string sweep_masked_placeholders(std::string_view input) {
  std::string text(input);
  for (bool changed = true; changed;) {
    changed = false;
    // The call stands before the || so that an earlier hit does not skip the remaining categories.
    for (auto category : kCategories) changed = sweep_category(text, category) || changed;
  }
  return text;
}

}  // namespace tarvo::llm
