// The strict reader's exceptions: a repeated key keeps its later value only in the objects named, reached
// through members alone; everywhere else it still refuses the document.
#include "common/json_read_options.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(JsonReadOptions, RepeatedKeysKeepTheLaterValueOnlyWhereNamed) {
  const JsonReadOptions options{{{"map"}, {"outer", "inner"}}};
  struct Row {
    const char* text;
    const char* kept;  // the dump of the result, or nullptr for a refusal
  };
  const Row rows[] = {
      {R"({"map":{"a":1,"a":2}})", R"({"map":{"a":2}})"},
      {R"({"outer":{"inner":{"k":"x","k":"y"}}})", R"({"outer":{"inner":{"k":"y"}}})"},
      {R"({"map":{"a":{"b":1,"b":2}}})", nullptr},
      {R"({"a":1,"a":2})", nullptr},
      {R"({"list":[{"map":{"a":1,"a":2}}]})", nullptr},
      {R"({"map":[{"a":1,"a":2}]})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_json(row.text, options);
    if (row.kept == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message().find("duplicate field"), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->dump(), row.kept);
    }
  }
  const JsonReadOptions root{{{}}};
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})", root)->dump(), R"({"a":2})");
}

}  // namespace
}  // namespace tarvo
