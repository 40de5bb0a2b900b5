// The tool descriptors: the facts the turn, the workers and the turn configuration ask, the catalog built
// from them in their order, and a descriptor added while running.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::tools {
namespace {

using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

NameSet names_with_access(WorkerAccess access) {
  NameSet out;
  for (const ToolDescriptor& d : tool_descriptors())
    if (d.workers == access) out.insert(d.name);
  return out;
}

// Which builtin tools carry each flag: what the turn, its schema filter and the collectors used to match
// by name.
TEST(ToolDescriptors, FlagsNameTheToolsTheyStandFor) {
  struct Case {
    bool ToolDescriptor::*flag;
    Names expected;  // in catalog order
  };
  const std::vector<Case> cases = {
      {&ToolDescriptor::needs_work_folder, {"Read", "Glob", "Write", "Edit", "Bash", "PowerShell", "Grep"}},
      {&ToolDescriptor::writes_files, {"Write", "Edit"}},
      {&ToolDescriptor::runs_commands, {"Bash", "PowerShell"}},
      {&ToolDescriptor::launches_agents, {"Agent"}},
      {&ToolDescriptor::makes_images, {"ImageTask"}},
      {&ToolDescriptor::dissolves_team, {"TeamDelete"}},
      {&ToolDescriptor::reads_task_output, {"TaskOutput"}},
      {&ToolDescriptor::described_per_request, {"SkillMarketSearch", "SkillMarketInstall"}},
      {&ToolDescriptor::director_tool, {"Agent", "TeamCreate", "TeamDelete", "SendMessage"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_names_with(c.flag), c.expected) << c.expected.front();

  EXPECT_TRUE(is_withheld_tool("Bash"));
  EXPECT_FALSE(is_withheld_tool("PowerShell"));
  EXPECT_FALSE(is_withheld_tool("mcp__srv__lookup"));  // no descriptor: not the descriptors' to withhold
  EXPECT_FALSE(tool_has("mcp__srv__lookup", &ToolDescriptor::offered_to_model));
}

TEST(ToolDescriptors, WorkersGetTheirToolsInTheirOrder) {
  EXPECT_EQ(names_with_access(WorkerAccess::Never), (NameSet{"AskUserQuestion", "Agent", "TaskStop"}));
  EXPECT_EQ(names_with_access(WorkerAccess::Base),
            (NameSet{"Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebSearch", "Skill", "TaskOutput"}));
  EXPECT_EQ(worker_team_tool_names(),
            (Names{"SendMessage", "TaskList", "TaskGet", "TaskUpdate", "TaskClaim"}));
  EXPECT_EQ(worker_access("mcp__srv__lookup"), WorkerAccess::Any);
}

TEST(ToolDescriptors, TheCatalogIsBuiltFromThemInTheirOrder) {
  Names described;
  for (const ToolDescriptor& d : builtin_tool_descriptors()) {
    ASSERT_NE(d.catalog_entry, nullptr) << d.name;
    EXPECT_EQ(d.catalog_entry().name, d.name);
    EXPECT_EQ(d.scope == ToolScope::Global, d.make_global_tool != nullptr) << d.name;
    if (d.make_global_tool) {
      EXPECT_EQ(d.make_global_tool()->name(), d.name);
    }
    described.push_back(d.name);
  }
  EXPECT_EQ(described, builtin_tool_names());
  Names offered = builtin_tool_names();
  std::erase(offered, "Bash");
  EXPECT_EQ(offered_tool_names(), offered);
  // Every path a file tool takes is checked under the label its stored rules use.
  EXPECT_EQ(find_tool_descriptor("Glob")->path_check->action_label, "search_files");
  EXPECT_EQ(find_tool_descriptor("Edit")->path_check->access, permissions::PathAccessOp::Write);
  EXPECT_FALSE(find_tool_descriptor("Bash")->path_check);
}

ToolCatalogEntry scratch_entry() {
  ToolCatalogEntry entry;
  static_cast<ToolCatalogEntryMeta&>(entry) = new_catalog_tool_entry("ScratchLister", "Lists nothing");
  return entry;
}

TEST(ToolDescriptors, AnAddedDescriptorCountsUntilItIsRemoved) {
  add_tool_descriptor({.name = "ScratchLister",
                       .catalog_entry = &scratch_entry,
                       .scope = ToolScope::RequestScoped,
                       .writes_files = true,
                       .workers = WorkerAccess::Team});
  EXPECT_TRUE(tool_has("ScratchLister", &ToolDescriptor::writes_files));
  EXPECT_EQ(lookup_catalog_tool_meta("ScratchLister")->description, "Lists nothing");
  // Unplaced, it comes after the placed ones in both fixed orders.
  EXPECT_EQ(request_scoped_tool_names().back(), "ScratchLister");
  EXPECT_EQ(worker_team_tool_names().back(), "ScratchLister");
  EXPECT_EQ(offered_tool_names().back(), "ScratchLister");

  remove_tool_descriptor("ScratchLister");
  EXPECT_FALSE(find_tool_descriptor("ScratchLister"));
  EXPECT_FALSE(lookup_catalog_tool_meta("ScratchLister"));
  remove_tool_descriptor("Read");  // builtin descriptors stay
  EXPECT_TRUE(find_tool_descriptor("Read"));
  EXPECT_EQ(request_scoped_tool_names().size(), 18u);
}

}  // namespace
}  // namespace tarvo::runtime::tools
