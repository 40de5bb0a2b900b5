#include "common/path_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(PathText, QuotedFormEscapesQuotesBackslashesAndWhatDoesNotPrint) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {R"(C:\Users\a "b")", R"("C:\\Users\\a \"b\"")"},
      {"/home/u/中文 目录/it's.json", "\"/home/u/中文 目录/it's.json\""},
      {std::string("a\nb\tc\r\0d", 8), R"("a\nb\tc\r\0d")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"a\xC2\x85z", R"("a\u{85}z")"},                      // NEL, a C1 control
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},  // U+200B, a format character
      {"wide\xE3\x80\x80space", R"("wide\u{3000}space")"},  // U+3000, a space separator
      {"\xCC\x81"
       "e\xCC\x81",
       "\"\\u{301}e\xCC\x81\""},  // a combining mark only at the start
      {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
      {"cut\xE2\x82"
       "A",
       R"("cut\xE2\x82A")"},                                          // a sequence cut short, then a letter
      {"\xE0\x80\xAF\xED\xA0\x80", R"("\xE0\x80\xAF\xED\xA0\x80")"},  // overlong "/", a surrogate
      {"real \xEF\xBF\xBD", "\"real \xEF\xBF\xBD\""},                 // U+FFFD itself prints
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
  EXPECT_EQ(quoted_path(std::filesystem::path("/tmp/x \"y\"/z.json")), R"("/tmp/x \"y\"/z.json")");
}

TEST(PathText, OptionalTextsShowAsNoneOrSome) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("m-1\"")), R"(Some("m-1\""))");
}

}  // namespace
}  // namespace tarvo
