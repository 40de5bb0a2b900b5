#pragma once
// Percent-encoding, the one encoder and decoder of every URL, query, form body and name the program writes
// or reads: each caller names the bytes it keeps. Escapes are written with upper-case hex digits.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// A URL's unreserved bytes: the ASCII letters and digits and "-", ".", "_", "~".
bool is_url_unreserved(unsigned char c);
// The bytes a form body (application/x-www-form-urlencoded) writes as they are: the ASCII letters and
// digits and "*", "-", ".", "_".
bool is_form_plain(unsigned char c);

struct PercentEncoding {
  bool (*keep)(unsigned char) = is_url_unreserved;  // the bytes written as they are
  bool space_as_plus = false;                       // a blank outside `keep` as "+", as form bodies write it
};

// Every byte outside `how.keep` as "%" and two hex digits: "a b/é" is "a%20b%2F%C3%A9" by default.
std::string percent_encode(std::string_view text, PercentEncoding how = {});

struct PercentDecoding {
  enum class BadEscape { kept, refused };
  bool plus_as_space = false;  // "+" read as a blank, as form bodies mean it ("%2B" is still "+")
  // A "%" without two hex digits after it ("%zz", "%4" at the end): kept as written, or the whole text
  // refused.
  BadEscape bad_escape = BadEscape::kept;
  // The decoded bytes whose escape stays as written instead; none when null.
  bool (*keep_escaped)(unsigned char) = nullptr;
};

// `text` with its escapes (either hex case) decoded, once: "%2541" is "%41". None only for a bad escape
// that `how` refuses.
std::optional<std::string> percent_decode(std::string_view text, PercentDecoding how = {});

}  // namespace tarvo
