#include "net/download/answer_head.h"

#include <string_view>

#include "net/http_headers.h"

namespace tarvo::net {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

// A field value never holds a NUL or a line break; other control bytes are the reader's to judge (a
// digest field with one is ignored, not the whole answer).
bool is_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The decimal number `text` is, none when it is not one or exceeds `largest`.
std::optional<std::uint64_t> length_of(std::string_view text, std::uint64_t largest) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > largest || n > (largest - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<std::string> answer_head_fault(const HttpResponseHead& head, std::uint64_t largest_length) {
  std::optional<std::uint64_t> length;
  bool coded = false;
  for (const auto& [name, value] : head.headers.fields()) {
    if (!is_token(name)) return "a field name that is no token";
    if (!is_field_value(value)) return "the field " + name + " holds a NUL or a line break";
    if (header_name_equals(name, "Transfer-Encoding")) coded = true;
    if (!header_name_equals(name, "Content-Length")) continue;
    // One field may list the same length several times ("5, 5"); every one must be the same number.
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view item = trimmed(rest.substr(0, comma));
      const auto n = length_of(item, largest_length);
      if (!n) return "a Content-Length that is no length it may declare: " + std::string(item.substr(0, 40));
      if (length && *length != *n) return "Content-Length fields that disagree";
      length = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (length && coded) return "a Content-Length beside a Transfer-Encoding";
  return std::nullopt;
}

}  // namespace tarvo::net
