#include "runtime/tools/catalog_tool_override.h"

#include <gtest/gtest.h>

#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools {
namespace {

TEST(CatalogOverride, CopiesTheCatalogsDefinitionAndReplacesAnEarlierOverride) {
  auto entry = lookup_catalog_tool_entry("SkillMarketSearch");
  ASSERT_TRUE(entry);
  registry::ToolDescriptionOverrides overrides;
  overrides["SkillMarketSearch"] =
      llm::ToolDefinition{"SkillMarketSearch", "stale", nlohmann::json{{"type", "x"}}};
  add_catalog_tool_override(overrides, "SkillMarketSearch");
  add_catalog_tool_override(overrides, "SkillMarketSearch");
  ASSERT_EQ(overrides.size(), 1u);
  const auto& def = overrides.at("SkillMarketSearch");
  EXPECT_EQ(def.name, entry->name);
  EXPECT_EQ(def.description, entry->description);
  EXPECT_EQ(def.parameters, entry->input_schema);
}

TEST(CatalogOverride, AnUnknownNameChangesNothing) {
  registry::ToolDescriptionOverrides overrides;
  overrides["NoSuchTool"] = llm::ToolDefinition{"NoSuchTool", "kept", nlohmann::json::object()};
  add_catalog_tool_override(overrides, "NoSuchTool");
  add_catalog_tool_override(overrides, "AlsoMissing");
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides.at("NoSuchTool").description, "kept");
}

}  // namespace
}  // namespace tarvo::runtime::tools
