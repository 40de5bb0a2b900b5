/*
 * Checks the small shared helpers against fixed tables and against the functions they forward to.
 */
#include "web_api/handler_helpers.h"

#include <gtest/gtest.h>

#include "runtime/tools/builtin_tool_definitions.h"

namespace tarvo::web_api {
namespace {

TEST(HandlerHelpers, LogLevelNumbers) {
  // Matching is exact: "verbose", upper-case "WARN" and the empty string all fall back to 3, the
  // number of "info".
  const std::pair<const char*, int> table[] = {{"error", 1}, {"warn", 2},  {"info", 3},    {"debug", 4},
                                               {"trace", 5}, {"verbose", 3}, {"WARN", 3}, {"", 3}};
  for (const auto& [level, value] : table) EXPECT_EQ(log_level_value(level), value) << level;
}

TEST(HandlerHelpers, TrimmedTextsOfJsonValues) {
  // The ideographic space U+3000 is trimmed like an ASCII one, while the space between the words
  // stays.
  EXPECT_EQ(json_trimmed_text(" two words \u3000"), "two words");
  EXPECT_EQ(json_trimmed_text("    "), std::nullopt);
  EXPECT_EQ(json_trimmed_text(""), std::nullopt);
  EXPECT_EQ(json_trimmed_text(5), std::nullopt);
  EXPECT_EQ(json_trimmed_text(nullptr), std::nullopt);
}

TEST(HandlerHelpers, GlobalConfigPathAndCatalog) {
  EXPECT_EQ(global_config_json_path("/data/home"), std::filesystem::path("/data/home/global/config.json"));
  auto defs = catalog_tool_definitions();
  auto builtin = runtime::tools::builtin_tool_definitions();
  // Stops here on a size mismatch, so the loop cannot index past the end of builtin.
  ASSERT_EQ(defs.size(), builtin.size());
  for (std::size_t i = 0; i < defs.size(); ++i) EXPECT_EQ(defs[i].name, builtin[i].name);
  EXPECT_EQ(default_cloud_base_urls(), auth::default_cloud_base_urls());
}

}  // namespace
}  // namespace tarvo::web_api
