/*
 * Turns text into percent escapes and back one byte at a time, so a multi-byte UTF-8 character
 * becomes one escape per byte. The caller's options carry byte tests as plain function pointers,
 * and the two predicates here are ready-made ones for encoding.
 */
#include "common/percent_coding.h"

#include <cstddef>

#include "common/digits.h"

namespace tarvo {

namespace {

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_url_unreserved(unsigned char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_form_plain(unsigned char c) {
  return is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

std::string percent_encode(std::string_view text, PercentEncoding how) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A negative char would index outside kHex after the shift; as unsigned, 0xE9 splits into 14
    // and 9 and gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (how.keep(c)) {
      out += ch;
    } else if (how.space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text, so "%4" at the end yields -1 twice and counts as a
      // bad escape.
      const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        const auto c = static_cast<unsigned char>(hi * 16 + lo);
        if (how.keep_escaped && how.keep_escaped(c))
          out.append(text.substr(i, 3));
        else
          out += static_cast<char>(c);
        // Together with the loop's own step this passes the whole escape, so a decoded "%" or "+"
        // is not interpreted again.
        i += 2;
        continue;
      }
      if (how.bad_escape == PercentDecoding::BadEscape::refused) return std::nullopt;
    }
    // A kept bad escape writes only its "%" here and scanning resumes right after it: "%%41"
    // becomes "%A".
    out += (how.plus_as_space && text[i] == '+') ? ' ' : text[i];
  }
  return out;
}

}  // namespace tarvo
