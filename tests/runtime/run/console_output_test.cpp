/*
 * Checks, with tables of byte strings, how console output is turned into UTF-8 text and how
 * ideographs are counted in such text. The decoding cases cover byte order marks, valid UTF-8, GBK
 * and bytes malformed in both, while the counting cases sit on the edges of the code point ranges.
 */
#include "runtime/run/console_output.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo::runtime {
namespace {

TEST(ConsoleDecoding, FixturesChooseTheRightReading) {
  struct Case {
    const char* name;
    // The UTF-16 rows pass their length explicitly, because a string built from a bare literal
    // ends at its first zero byte: FF FE 41 00 would shrink to three bytes and become the odd-tail
    // case.
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"valid UTF-8 Chinese stays", "\xE4\xB8\xAD\xE6\x96\x87 ok", "\xE4\xB8\xAD\xE6\x96\x87 ok"},
      {"GBK that is not UTF-8", "\xD6\xD0\xCE\xC4", "中文"},
      {"C3 A9 alone reads as the GBK ideograph", "\xC3\xA9", "茅"},
      {"abc + C3 A9: one suspicious character amid ASCII stays UTF-8", "abc\xC3\xA9", "abc\xC3\xA9"},
      {"UTF-16LE with its mark", std::string("\xFF\xFE\x41\x00", 4), "A"},
      {"UTF-16BE with its mark", std::string("\xFE\xFF\x00\x41\x4E\x2D", 6), "A中"},
      {"UTF-8 mark with no ideograph keeps the mark", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
      {"plain ASCII", "hello\r\n", "hello\r\n"},
      {"a lone 0x80 is the euro sign in GBK", "\x80", "€"},
      {"0x80 as a GBK trail byte", "\x81\x80", "亐"},
      {"Latin-1 accents without ASCII turn into GBK", "\xC3\xA9\xC3\xA9", "茅茅"},
      {"malformed both ways: UTF-8 reading with replacements",
       "a\xFF"
       "b\x80",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"UTF-16LE with an odd tail byte falls back to UTF-8", std::string("\xFF\xFE\x41", 3),
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(run::decode_console_output(c.bytes), c.text) << c.name;
}

TEST(ConsoleDecoding, CountsOnlyTheThreeIdeographRanges) {
  // Both ends of each range are probed, since an off-by-one bound would show only there; U+4DC0
  // follows directly on U+4DBF and must not count.
  struct Case {
    const char* text;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"\xE3\x90\x80", 1},              // U+3400, first of Extension A
      {"\xE4\xB6\xBF", 1},              // U+4DBF, last of Extension A
      {"\xE4\xB7\x80", 0},              // U+4DC0, a hexagram, between the ranges
      {"\xE4\xB8\x80\xE9\xBF\xBF", 2},  // U+4E00 and U+9FFF
      {"\xEF\xA4\x80\xEF\xAB\xBF", 2},  // U+F900 and U+FAFF
      {"\xE3\x81\x82", 0},              // a kana
  };
  for (const auto& c : cases) EXPECT_EQ(run::count_cjk_ideographs(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace tarvo::runtime
