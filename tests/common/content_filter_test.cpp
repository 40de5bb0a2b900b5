/*
 * Checks which tool-call markup is cut out of a text and which is left alone, with the result
 * trimmed at both ends. A table pairs inputs with exact outputs, and a separate test holds the
 * input string unchanged.
 */
#include "common/content_filter.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct FilterCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ContentFilter, StripsMarkupBlocks) {
  // An opening tag pairs with the first closing tag of its own kind, without counting nesting: in
  // "nested_same_kind" the cut ends after b, leaving "c</tool_call>d". Without such a closing tag
  // the cut runs to the end of the text. Trimming comes after the cut, so "keep " becomes "keep".
  const FilterCase cases[] = {
      FilterCase{"no_markup_only_trimmed", "  \n hello\tworld \u3000", "hello\tworld"},
      FilterCase{"blanks_around_block_stay", "Hello <tool_call>{\"x\":1}</tool_call> world", "Hello  world"},
      FilterCase{"inner_invokes_go_with_outer",
                 "The answer.\n<function_calls><invoke name=\"a\">x</invoke><invoke name=\"b\">y</invoke>"
                 "</function_calls>",
                 "The answer."},
      FilterCase{"unclosed_cuts_to_end", "keep <tool_calls> [1,2] and more", "keep"},
      FilterCase{"closed_by_other_kind_is_unclosed", "a <tool_call>b</tool_calls> c", "a"},
      FilterCase{"lone_closing_tag_stays", "x </invoke> y", "x </invoke> y"},
      FilterCase{"upper_case_not_recognised", "<TOOL_CALL>x</TOOL_CALL>", "<TOOL_CALL>x</TOOL_CALL>"},
      FilterCase{"invoke_with_line_feed_not_recognised", "<invoke\n>x</invoke>", "<invoke\n>x</invoke>"},
      FilterCase{"nested_same_kind", "<tool_call>a<tool_call>b</tool_call>c</tool_call>d", "c</tool_call>d"},
      FilterCase{"only_markup_and_space", " \n<invoke>x</invoke>\n <tool_call>y</tool_call> ", ""},
      FilterCase{"several_blocks_of_one_kind", "a<invoke>1</invoke>b<invoke>2</invoke>c", "abc"},
      FilterCase{"invoke_with_attributes", "start<invoke name=\"t\">body</invoke>end", "startend"},
      FilterCase{"empty", "", ""},
      FilterCase{"unicode_text_kept", "标题<tool_call>x</tool_call>：好", "标题：好"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tool_call_markup(c.input), c.expected) << c.name;
}

TEST(ContentFilter, InputIsNotChanged) {
  // Holds both a block and outer blanks, so cutting and trimming each have something to remove.
  const std::string input = " <tool_call>x</tool_call> y ";
  const std::string copy = input;
  EXPECT_EQ(strip_tool_call_markup(input), "y");
  EXPECT_EQ(input, copy);
}

}  // namespace
}  // namespace tarvo
