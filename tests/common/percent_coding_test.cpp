/*
 * Runs percent_encode and percent_decode over tables of inputs, once for each set of options a
 * caller uses. A PercentEncoding carries a predicate that tells which bytes stay as they are and
 * may write a space as a plus; a PercentDecoding settles plus signs, malformed escapes and escapes
 * that must stay escaped. The small predicates at the top are plugged into these options, so a row
 * ties one option set to one exact result.
 */
#include "common/percent_coding.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The callers' sets that live beside their callers, as those callers define them.
bool file_uri_plain(unsigned char c) { return c == '/' || is_url_unreserved(c); }
// The percent sign and the space count as plain here, so "a<b>\r\n%c d" changes only in its angle
// brackets and line breaks.
bool link_target_plain(unsigned char c) { return c != '<' && c != '>' && c != '\r' && c != '\n'; }
bool link_reserved(unsigned char c) {
  return std::string_view("#$&+,/:;=?@").find(static_cast<char>(c)) != std::string_view::npos;
}

TEST(PercentCoding, EncodesEachCallersSet) {
  const PercentEncoding unreserved{};  // path segments, query values, artifact ids
  const PercentEncoding form{.keep = is_form_plain, .space_as_plus = true};
  const PercentEncoding file_uri{.keep = file_uri_plain};
  const PercentEncoding link_target{.keep = link_target_plain};
  struct Case {
    PercentEncoding how;
    std::string text;
    std::string encoded;
  };
  // The row that starts with a NUL byte passes its length of 4, because a bare literal would end
  // at that NUL and give an empty string.
  const Case cases[] = {
      {unreserved, "", ""},
      {unreserved, "Az09-._~", "Az09-._~"},
      {unreserved, "a b+c*", "a%20b%2Bc%2A"},
      {unreserved, "a/b?c=d&e#f%", "a%2Fb%3Fc%3Dd%26e%23f%25"},
      {unreserved, "\xC3\xA9", "%C3%A9"},
      {unreserved, std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
      {form, "a b*c~", "a+b*c%7E"},
      {form, "x+y=z/-._", "x%2By%3Dz%2F-._"},
      {form, "\xE5\x8A\x9E ", "%E5%8A%9E+"},
      {file_uri, "/tmp/a b/\xC3\xA9.txt", "/tmp/a%20b/%C3%A9.txt"},
      {file_uri, "/x~:y", "/x~%3Ay"},
      {link_target, "a<b>\r\n%c d", "a%3Cb%3E%0D%0A%c d"},
      {link_target, "C:\\a b/\xC3\xA9", "C:\\a b/\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text, c.how), c.encoded);
  }
}

TEST(PercentCoding, DecodesEachCallersWay) {
  using Bad = PercentDecoding::BadEscape;
  // A malformed escape stays as written under the defaults: "%4g%" comes back unchanged.
  const PercentDecoding plain{};  // routes' parameters, links, hosts
  const PercentDecoding form{.plus_as_space = true};
  const PercentDecoding strict{.bad_escape = Bad::refused};  // proxy credentials
  const PercentDecoding link{.bad_escape = Bad::refused, .keep_escaped = link_reserved};
  struct Case {
    PercentDecoding how;
    std::string text;
    std::optional<std::string> decoded;
  };
  // Decoding passes over the text once, so "%2541" gives "%41" and not "A". A kept escape also
  // keeps its letter case, as in "a%2Fb%2fc".
  const Case cases[] = {
      {plain, "", ""},
      {plain, "a%20b%2f%2F", "a b//"},
      {plain, "a+b", "a+b"},
      {plain, "100%", "100%"},
      {plain, "%zz%4", "%zz%4"},
      {plain, "%4g%", "%4g%"},
      {plain, "%2541", "%41"},
      {plain, "%C3%a9\xE4\xBD\xA0", "\xC3\xA9\xE4\xBD\xA0"},
      {plain, "%FF%00", std::string("\xFF\0", 2)},
      {form, "a+b%2B+", "a b+ "},
      {form, "%zz+%", "%zz %"},
      {strict, "u%40x%3a", "u@x:"},
      {strict, "", ""},
      {strict, "100%", std::nullopt},
      {strict, "%4", std::nullopt},
      {strict, "%zz", std::nullopt},
      {strict, "a+b", "a+b"},
      {link, "a%2Fb%2fc%20d%3F", "a%2Fb%2fc d%3F"},
      {link, "%25%E4%BD%A0", "%\xE4\xBD\xA0"},
      {link, "%2F%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.how), c.decoded);
  }
}

}  // namespace
}  // namespace tarvo
