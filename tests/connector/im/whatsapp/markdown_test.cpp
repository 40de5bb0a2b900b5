// Markdown rewritten into WhatsApp text: block markers, code, links and emphasis.
#include "connector/im/whatsapp/markdown.h"

#include <gtest/gtest.h>

namespace tarvo::connector::im::whatsapp {
namespace {

// The loop uses EXPECT, so one wrong row does not hide the others, and the input printed after a
// failure tells which row it was.
TEST(WhatsappMarkdown, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Stars are judged in pairs on one line: "2 * 3" has a lone star and keeps it, while "2 * 3 * 4"
  // has two and both become underscores despite the spaces around them. An unclosed fence still
  // switches rewriting off to the end of the input, so "**a**" and "# h" after it stay raw.
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\nb"},
      {"a\n", "a\n"},
      {"```txt\ny = x**2\n```\n", "y = x**2\n"},
      {"x\n```\n**a**\n# h", "x\n**a**\n# h"},
      {"# Title", "Title"},
      {"### Title", "Title"},
      {"#Title", "#Title"},
      {"#", "#"},
      {"##  Two", " Two"},
      {"  - item", "  • item"},
      {"* item", "• item"},
      {"+ item", "• item"},
      {"-item", "-item"},
      {"12. twelve", "• twelve"},
      {"12.twelve", "12.twelve"},
      {"12) twelve", "12) twelve"},
      {"> quoted", "quoted"},
      {">", ""},
      {">quoted", ">quoted"},
      {"use `cfg` here", "use cfg here"},
      {"a `b", "a `b"},
      {"`x*y*z`", "x_y_z"},
      {"see [docs](u*v*w)", "see docs (u_v_w)"},
      {"[a](b", "[a](b"},
      {"![alt](src)", "!alt (src)"},
      {"**a *b* c**", "*a _b_ c*"},
      {"*a **b** c*", "_a **b** c_"},
      {"2 * 3 * 4", "2 _ 3 _ 4"},
      {"2 * 3", "2 * 3"},
      {"a**b", "a**b"},
      {"****", "**"},
      {"~~strike~~", "~~strike~~"},
      {"line\r\n- 中文 **粗**", "line\r\n• 中文 *粗*"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_whatsapp(c.in), c.out) << c.in;
}

// The answer counts from the start of the text, not from the offset given: searching "a]b]" from 2
// yields 3, not 1. An offset equal to the length, 4 here, is allowed and finds nothing.
TEST(WhatsappMarkdown, FindByteFrom) {
  EXPECT_EQ(find_byte_from("a]b]", 0, ']'), 1u);
  EXPECT_EQ(find_byte_from("a]b]", 2, ']'), 3u);
  EXPECT_EQ(find_byte_from("a]b]", 4, ']'), std::nullopt);
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
