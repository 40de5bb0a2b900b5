#include "common/xml_text.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(EscapeXmlText, EscapesOnlyAmpersandAndAngleBrackets) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"a & b", "a &amp; b"},
      {"<tag>", "&lt;tag&gt;"},
      {"&lt;", "&amp;lt;"},  // an entity already in the text is escaped once more, not kept
      {"\"q\" 'a'\n\tx", "\"q\" 'a'\n\tx"},
      {"中文 <&>", "中文 &lt;&amp;&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_xml_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvo
