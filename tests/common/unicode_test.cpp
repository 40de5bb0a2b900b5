#include "common/unicode.h"

#include <gtest/gtest.h>

namespace tarvo::unicode {
namespace {

TEST(Unicode, ValidatesUtf8Strictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},           // é
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\x80", false},              // lone continuation byte
      {"\xe4\xb8", false},          // truncated
      {"a\xffz", false},
      {std::string("nul\0inside", 10), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Unicode, TrimsWhiteSpacePropertyCharactersOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xe3\x80\x80\xe4\xb8\xad\xe3\x80\x80", "\xe4\xb8\xad"},    // ideographic space U+3000
      {"\xc2\xa0x\xe2\x80\xa8", "x"},                              // no-break space, line separator
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is not White_Space
      {"\x0b\x0c\x85x", "\x85x"},  // VT and FF are; a lone "\x85" byte is not NEL
      {"\xc2\x85x\xc2\x85", "x"},  // NEL is
      {"   ", ""},
      {"", ""},
      {"\xff ", "\xff"},  // invalid bytes are kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(c.text);
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  // The ASCII form leaves every non-ASCII space in place.
  EXPECT_EQ(trim_ascii(" \t\r\n\f\vtok\v "), "tok");
  EXPECT_EQ(trim_ascii("\xc2\xa0tok\xe3\x80\x80"), "\xc2\xa0tok\xe3\x80\x80");
  EXPECT_EQ(trim_ascii("   "), "");
}

TEST(Unicode, VisibleAsciiOrTabTakesOnlyPrintableBytesAndTabs) {
  struct Case {
    std::string value;
    bool visible;
  };
  const Case cases[] = {
      {"", true},
      {"req-42 ~ !", true},
      {"a\tb", true},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
      {"line\n", false},
      {"\r", false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},  // non-ASCII bytes are refused, valid UTF-8 or not
      {"\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(visible_ascii_or_tab(c.value), c.visible) << testing::PrintToString(c.value);
}

TEST(Unicode, CaseMappingIsFullAndLocaleIndependent) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"WARN", "warn", "WARN"},
      {"\xc3\x80\xc3\x89", "\xc3\xa0\xc3\xa9", "\xc3\x80\xc3\x89"},  // ÀÉ
      {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},                         // İ -> i + U+0307
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", "\xce\xa3\xce\x91\xce\xa3"},  // ΣΑΣ -> σας
      {"stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e",
       "STRASSE"},                                       // ß
      {"\xef\xbc\xb7", "\xef\xbd\x97", "\xef\xbc\xb7"},  // fullwidth W
      {"\xe4\xb8\xad", "\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"", "", ""},
      {"A\xff", "a\xef\xbf\xbd", "A\xef\xbf\xbd"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
  std::string long_text(5000, 'A');
  long_text += "\xc4\xb0";  // grows while mapping
  std::string lowered(5000, 'a');
  lowered += "i\xcc\x87";
  EXPECT_EQ(to_lower(long_text), lowered);
}

TEST(Unicode, CountsScalarValuesNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe2\x82\xac\xf0\x9f\x98\x80", 3},  // a € 😀
      {"\xe4\xb8\xad\xe6\x96\x87", 2},
      {"e\xcc\x81", 2},  // e + combining acute: two scalars
      {"\xff\xfe", 2},   // each invalid byte counts once
      {"\xe4\xb8", 1},   // a truncated sequence counts once
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_count(c.text), c.count) << testing::PrintToString(c.text);
}

TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool white, alphabetic, letter, numeric;
  };
  const Case cases[] = {
      {U'a', false, true, true, false},
      {U'\u4e2d', false, true, true, false},  // 中
      {U'7', false, false, false, true},
      {U'\u0663', false, false, false, true},  // Arabic-Indic three
      {U'\u00bd', false, false, false, true},  // ½ (No)
      {U'\u2167', false, true, false, true},   // Roman numeral eight (Nl): alphabetic, not a letter
      {U'\u3000', true, false, false, false},
      {U'\u200b', false, false, false, false},
      {U'_', false, false, false, false},
      {U'\u0301', false, false, false, false},  // combining acute accent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(is_white_space(c.c), c.white);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_letter(c.c), c.letter);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
  }
}

TEST(Unicode, DecodesAndEncodesScalars) {
  std::string text = "a\xe2\x82\xac\xff\xf0\x9f\x98\x80";
  std::u32string got;
  for (std::size_t pos = 0; pos < text.size();) got.push_back(next_scalar(text, pos));
  EXPECT_EQ(got, (std::u32string{U'a', U'\u20ac', U'\ufffd', U'\U0001f600'}));
  std::string out;
  for (char32_t c : got) append_utf8(out, c);
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "a\xe2\x82\xac\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tarvo::unicode
