// A turn's configuration from the host over a real store and the builtin tool catalog: the allowed names,
// the iteration limit, the visible tool definitions and the expert-team narrowing.
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "server/turn_host/host_state.h"
#include "server/turn_host/host_world.h"
#include "server/turn_host/turn_config.h"
#include "storage/file_store/conversation_meta.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::turn_config_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;
namespace fss = storage::file_store;

// Keeps the order of the definitions, so comparing with a vector checks order as well as content.
// A definition without a "name" throws from at().
std::vector<std::string> names_of(const nlohmann::ordered_json& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.at("name").get<std::string>());
  return out;
}

class TurnWorld {
 public:
  // The callback reads tools through this while w is being constructed, so dir and tools have to
  // be declared before w. Members are initialized in declaration order, whatever the initializer
  // list says.
  TurnWorld() : w(dir.path() / "home", [this](turn_host::ChatRuntimeInputs& in) { in.tool_registry = tools; }) {
    runtime::tools::install_builtin_tool_catalog();
    // The host already holds this same shared registry, so filling it now is enough for the turns
    // that follow. The catalog is installed first because the registry is built from it.
    EXPECT_TRUE(w.run(runtime::registry::build_tool_registry(tools)));
  }
  turn_host::TurnConfigOverrides turn(const std::string& conversation_id) {
    turn_host::ChatRequest request;
    request.conversation_id = conversation_id;
    return w.run(w.host->load_turn_config_overrides(request));
  }
  // Replaces the conversation's entry under the table's lock, and the next turn() picks it up. A
  // failed ASSERT here leaves this helper only; the calling test goes on.
  void set_entry(const std::string& conversation_id, turn_host::EmployeeTurnOverrides entry) {
    auto g = w.state->employee_overrides->table.lock();
    ASSERT_TRUE(g);
    (**g)[conversation_id] = std::move(entry);
  }
  void make_expert_team(const std::string& id) {
    auto store = w.host->current_store();
    // The conversation has to be created first, since the metadata read next comes from the files
    // this call writes. Only the source is changed before it is written back.
    ASSERT_TRUE(store->ensure_conversation(id, "t"));
    auto meta = fss::read_conversation_meta(store->root(), id);
    ASSERT_TRUE(meta) << meta.error().message();
    meta->source.kind = fss::ConversationKind::ExpertTeam;
    meta->source.id = "team-1";
    ASSERT_TRUE(fss::write_conversation_meta(store->root() / "conversations" / id / "conv.json", *meta));
  }
  tarvo::testing::TempDir dir;
  runtime::registry::SharedToolRegistry tools = std::make_shared<runtime::registry::ToolRegistry>();
  host_test::HostWorld w;
};

TEST(TurnConfigOverrides, VisibleDefinitionsFollowTheAllowedNamesAndTheWorkFolder) {
  tarvo::testing::ProcessLog log;
  TurnWorld t;
  t.w.authorize("with-folder", t.dir.path() / "project");

  auto plain = t.turn("plain");
  // These are the values for a conversation with no employee entry, the baseline for the narrowed
  // turn further down.
  EXPECT_EQ(plain.max_iterations, 300u);
  EXPECT_EQ(plain.allowed_tool_names.size(), 34u);
  ASSERT_TRUE(plain.tool_defs);
  auto plain_names = names_of(*plain.tool_defs);
  EXPECT_FALSE(plain_names.empty());
  for (const char* hidden : {"Bash", "Read", "PowerShell"})
    EXPECT_EQ(std::count(plain_names.begin(), plain_names.end(), hidden), 0)
        << hidden << " without a work folder";
  // The definitions are ordered JSON, so the joined string checks the order of the keys too, and
  // an extra key would also fail.
  for (const auto& def : *plain.tool_defs) {
    std::string keys;
    for (auto it = def.begin(); it != def.end(); ++it) keys += it.key() + ",";
    EXPECT_EQ(keys, "name,description,parameters,");
  }

  auto folder = t.turn("with-folder");
  ASSERT_TRUE(folder.work_folder);
  EXPECT_EQ(folder.work_folder->path, t.dir.path() / "project");
  auto folder_names = names_of(*folder.tool_defs);
  EXPECT_EQ(std::count(folder_names.begin(), folder_names.end(), "Read"), 1);
  EXPECT_EQ(std::count(folder_names.begin(), folder_names.end(), "Bash"), 0) << "never offered";

  // The entry narrows the turn and cannot widen it: of "Bash" and "Read" only "Read" survives,
  // since "Bash" is not offered even with a work folder. The 7 replaces the 300 iterations.
  t.set_entry("with-folder", turn_host::EmployeeTurnOverrides{{"Bash", "Read"}, 7});
  auto employee = t.turn("with-folder");
  EXPECT_EQ(employee.allowed_tool_names, std::set<std::string>{"Read"});
  EXPECT_EQ(names_of(*employee.tool_defs), std::vector<std::string>{"Read"});
  EXPECT_EQ(employee.max_iterations, 7u);

  // Three turns have been loaded so far, one for "plain" and two for "with-folder", and each logs
  // this line once.
  EXPECT_EQ(log.messages_with("[tool-desc-trace] built ctx: employees=0 agents=0").size(), 3u);
  // Only the employee turn ends with a single visible definition, so this line appears once.
  EXPECT_EQ(
      log.messages_with("[tool-desc-trace] built visible_tool_defs: count=1 agent_desc_has_emp_section=false")
          .size(),
      1u);
  EXPECT_EQ(log.messages_with("[expert-team-tools] conv=plain source unreadable: ").size(), 1u)
      << "a missing conv.json only costs the expert-team rule";
}

TEST(TurnConfigOverrides, ExpertTeamSeesOnlyTheDirectorTools) {
  tarvo::testing::ProcessLog log;
  TurnWorld t;
  t.make_expert_team("team");
  auto team = t.turn("team");
  // No employee entry is set yet, so this set comes from the conversation's expert-team source
  // alone.
  EXPECT_EQ(team.allowed_tool_names,
            (std::set<std::string>{"TeamCreate", "TeamDelete", "Agent", "SendMessage"}));
  ASSERT_TRUE(team.tool_defs);
  EXPECT_FALSE(team.tool_defs->empty());
  for (const auto& name : names_of(*team.tool_defs)) EXPECT_TRUE(turn_host::is_director_tool(name)) << name;
  EXPECT_EQ(log.messages_with("[expert-team-tools] filtered director tools conv=team before=").size(), 1u);

  // Both limits now apply together. "Read" is in the entry but is not a director tool, so only
  // "Agent" is left.
  t.set_entry("team", turn_host::EmployeeTurnOverrides{{"Agent", "Read"}, 12});
  team = t.turn("team");
  EXPECT_EQ(team.allowed_tool_names, std::set<std::string>{"Agent"});
  EXPECT_EQ(names_of(*team.tool_defs), std::vector<std::string>{"Agent"});
}

}  // namespace
}  // namespace tarvo::turn_config_tests
