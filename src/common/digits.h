#pragma once
// Digits read out of texts: whole unsigned numbers (file names, headers, settings), an optional "+" and
// ASCII digits only, never a space or a minus, and a value past the type's range is no number; and the
// value of one hex digit.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tarvo {

// An optional "+", then one or more ASCII digits and nothing else, within T's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  static_assert(std::is_unsigned_v<T>, "parse_unsigned reads unsigned numbers only");
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars reads no sign and no space for an unsigned type: only digits get through.
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of one hex digit of either case; -1 for any other character.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarvo
