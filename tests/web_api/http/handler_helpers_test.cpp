/*
 * Pins down small conversions behind the HTTP handlers: log level names to numbers, JSON values to
 * trimmed text, default locations, and the tool catalog as a list of definitions. The catalog is
 * shared state reached through free functions, so the last test registers two tools, drops them
 * again and checks that the built-in set is back.
 */
#include "web_api/http/handler_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/tools/tool_catalog.h"

namespace tarvo::web_api {
namespace {

TEST(HandlerHelpers, LogLevelNumbers) {
  // Names match by exact case. "WARN" is therefore an unknown name and gets 3, the same number as
  // "info", as do "verbose" and the empty string.
  const std::pair<const char*, int> table[] = {{"error", 1}, {"warn", 2},  {"info", 3},    {"debug", 4},
                                               {"trace", 5}, {"verbose", 3}, {"WARN", 3}, {"", 3}};
  for (const auto& [level, value] : table) EXPECT_EQ(log_level_value(level), value) << level;
}

TEST(HandlerHelpers, TrimmedTextsOfJsonValues) {
  // The ideographic space U+3000 is trimmed like an ASCII blank, while the inner space stays. Text
  // with nothing left after trimming gives nullopt, just as a number or null does.
  EXPECT_EQ(json_trimmed_text(" two words \u3000"), "two words");
  EXPECT_EQ(json_trimmed_text("    "), std::nullopt);
  EXPECT_EQ(json_trimmed_text(""), std::nullopt);
  EXPECT_EQ(json_trimmed_text(5), std::nullopt);
  EXPECT_EQ(json_trimmed_text(nullptr), std::nullopt);
}

TEST(HandlerHelpers, GlobalConfigPathAndCloudDefaults) {
  EXPECT_EQ(global_config_json_path("/data/home"), std::filesystem::path("/data/home/global/config.json"));
  EXPECT_EQ(default_cloud_base_urls(), auth::default_cloud_base_urls());
}

std::vector<std::string> names_of(const std::vector<llm::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HandlerHelpers, CatalogDefinitionsFollowTheCatalogAndDroppedRegistrationsLeaveIt) {
  auto builtin = runtime::tools::builtin_tool_names();
  std::sort(builtin.begin(), builtin.end());
  auto before = catalog_tool_definitions();
  EXPECT_EQ(names_of(before), builtin);
  auto read = std::find_if(before.begin(), before.end(), [](const auto& d) { return d.name == "Read"; });
  ASSERT_NE(read, before.end());
  EXPECT_EQ(read->parameters, runtime::tools::lookup_catalog_tool_entry("Read")->input_schema);

  for (const char* name : {"mcp__a__x", "mcp__a__y"}) {
    runtime::tools::ToolCatalogEntry entry;
    // Assigning through the base reference fills the metadata part of the entry and leaves its
    // remaining members as they were constructed.
    static_cast<runtime::tools::ToolCatalogEntryMeta&>(entry) = runtime::tools::new_catalog_tool_entry(name, "d");
    runtime::tools::register_catalog_tool(entry);
  }
  EXPECT_EQ(catalog_tool_definitions().size(), builtin.size() + 2);
  // A name that was never registered may stand in the list; it must not disturb the removal of the
  // other two.
  drop_tool_registry({"mcp__a__x", "mcp__a__y", "never-registered"});
  EXPECT_EQ(names_of(catalog_tool_definitions()), builtin);
}

}  // namespace
}  // namespace tarvo::web_api
