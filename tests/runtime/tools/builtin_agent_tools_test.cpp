// The builtin agents' definitions with the tool lists the descriptors give them.
#include "runtime/tools/builtin_agent_tools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/agent/agent_registry.h"
#include "runtime/agent/builtin_agents.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::tools {
namespace {

using namespace tarvo::runtime::agent;

// Keeps the order of the definitions, so comparing the result pins the order as well as the names.
// The tests below rely on that order when they pick agents by index.
std::vector<std::string> names(const std::vector<AgentDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(AgentRegistryTable, BuiltInDefinitions) {
  const auto builtins = builtin_agent_definitions(builtin_agent_tools());
  ASSERT_EQ(names(builtins),
            (std::vector<std::string>{"daily_assistant_agent", "general-purpose", "explore"}));
  // Indexing is sound here because the assertion above ends the test unless there are exactly
  // three definitions in this order.
  const auto& daily = builtins[0];
  const auto& general = builtins[1];
  const auto& explore = builtins[2];
  // The list is sampled at its first, 26th and last places, so a tool added, dropped or moved
  // across those points shows up here.
  EXPECT_EQ(daily.allowed_tools.size(), 35u);
  EXPECT_EQ(daily.allowed_tools.front(), "Bash");
  EXPECT_EQ(daily.allowed_tools[25], "create_agenda_item");
  EXPECT_EQ(daily.allowed_tools.back(), "SkillMarketInstall");
  EXPECT_EQ(daily.max_iterations, 20u);
  EXPECT_EQ(general.max_iterations, 60u);
  EXPECT_TRUE(general.allowed_tools.empty());
  EXPECT_EQ(explore.allowed_tools, (std::vector<std::string>{"Read", "Grep", "Glob", "WebSearch"}));
  EXPECT_EQ(explore.max_iterations, 100u);
  EXPECT_EQ(explore.permission_mode, AgentPermissionMode::auto_deny);
  // Sizes are in bytes, and a Chinese character takes three in UTF-8, so even a one-character edit
  // to a prompt changes its number here.
  EXPECT_EQ(general.system_prompt.size(), 1111u);
  EXPECT_EQ(daily.system_prompt.size(), 917u);
  EXPECT_EQ(explore.system_prompt.size(), 1321u);
  EXPECT_TRUE(general.system_prompt.starts_with(
      "你是一个子代理，由调用方派出来完成一项任务。利用可用工具把任务完整做完——不要镀金，但也别留半截。"));
  EXPECT_TRUE(daily.system_prompt.starts_with("你是日常工作助手代理，处理办公场景里的常规任务。"));
  EXPECT_TRUE(explore.system_prompt.starts_with("你是文件搜索专家，擅长彻底地浏览和探索代码库。"));
  EXPECT_NE(explore.system_prompt.find("=== 严格只读模式 — 不允许任何文件修改 ==="), std::string::npos);
  for (const auto& d : builtins) {
    EXPECT_FALSE(d.user_defined);
    EXPECT_FALSE(d.background_default);
    EXPECT_EQ(d.model, std::nullopt);
  }
  // A sub-agent of "explore" gets at most its four tools, in the catalog's order.
  EXPECT_EQ(filter_agent_tools({"Agent", "WebSearch", "Write", "Glob", "Read", "Grep"}, explore.allowed_tools,
                               explore.disallowed_tools),
            (std::vector<std::string>{"WebSearch", "Glob", "Read", "Grep"}));
  // The allow-list's own Agent, AskUserQuestion and TaskStop never reach a sub-agent.
  auto daily_tools = filter_agent_tools(daily.allowed_tools, daily.allowed_tools, {});
  // 35 allowed tools less the three withheld ones leave 32. The deny list passed in is empty, so
  // the filter itself removes them.
  EXPECT_EQ(daily_tools.size(), 32u);
}

// A plain function, because the descriptor below stores its address and the entry is built through
// that pointer.
ToolCatalogEntry scratch_entry() {
  ToolCatalogEntry entry;
  // Assigning through the base reference fills only the meta part of the entry; the fields of the
  // derived type keep their defaults.
  static_cast<ToolCatalogEntryMeta&>(entry) = new_catalog_tool_entry("ScratchNotes", "Notes nothing");
  return entry;
}

TEST(BuiltinAgentTools, ADescriptorsPlaceGivesTheAgentItsTool) {
  // The places 35 and 4 equal the current lengths of the two lists, so the tool lands at the end
  // of each. No place is given for the general agent, whose list must stay empty.
  add_tool_descriptor({.name = "ScratchNotes",
                       .catalog_entry = &scratch_entry,
                       .scope = ToolScope::RequestScoped,
                       .agents = {.daily_assistant = 35, .explore = 4}});
  // The lists are built again after the descriptor is added, since definitions made earlier
  // wouldn't contain it.
  auto builtins = builtin_agent_definitions(builtin_agent_tools());
  EXPECT_EQ(builtins[0].allowed_tools.size(), 36u);
  EXPECT_EQ(builtins[0].allowed_tools.back(), "ScratchNotes");
  EXPECT_TRUE(builtins[1].allowed_tools.empty());
  EXPECT_EQ(builtins[2].allowed_tools,
            (std::vector<std::string>{"Read", "Grep", "Glob", "WebSearch", "ScratchNotes"}));

  // Descriptors are shared by the whole process. Left in place, this one would break the count of
  // 35 in the test above if that ran later. The lists are read once more to show that removal
  // undoes both placements.
  remove_tool_descriptor("ScratchNotes");
  const auto tools = builtin_agent_tools();
  EXPECT_EQ(tools.daily_assistant.size(), 35u);
  EXPECT_EQ(tools.explore, (std::vector<std::string>{"Read", "Grep", "Glob", "WebSearch"}));
}

}  // namespace
}  // namespace tarvo::runtime::tools
