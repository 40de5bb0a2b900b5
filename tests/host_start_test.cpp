/*
 * Checks that log level names parse in either letter case to their lower-cased form, while
 * "warning", padded text and empty text give nullopt.
 */
#include "host_start.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(HandlerHelpers, LogLevelTextIsTheLowerCasedName) {
  const std::pair<const char*, std::optional<std::string>> table[] = {
      {"WARN", "warn"}, {"Error", "error"}, {"trace", "trace"}, {"warning", std::nullopt},
      {" info", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, level] : table) EXPECT_EQ(parse_log_level_text(text), level) << text;
}

}  // namespace
}  // namespace tarvo
