/*
 * Runs the TeammateStop tool against the fixture's two registries. The tool resolves a name to an
 * agent id within the conversation and active team, then looks up that id's cancellation handle
 * and cancels it. A name that doesn't resolve, or an agent without a handle, is still a successful
 * result with `stopped` set to false; only bad input and an absent registry are errors. Tests
 * therefore register names first and handles second, under the same conversation and team.
 */
#include "runtime/tools/builtin/team/teammate_stop.h"

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
using testing::error_text;

// The test macro uses the fixture's name as the suite name, so the alias below gives the suite the
// tool's own name. Inside this namespace the alias hides the real class, which is why the tool is
// spelled with its full path from here on.
class TeammateStopTool_ : public testing::TeamFixture {};
using TeammateStopTool = TeammateStopTool_;

TEST_F(TeammateStopTool, OutcomesAreSuccessesWithTheirData) {
  context.active_team_name = "alpha";
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "bob", "id-bob")));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "amy", "id-amy")));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "", "solo", "id-solo")));
  // Only bob gets a handle, so amy resolves but can't be cancelled. The test keeps its own copy to
  // look at after the calls.
  auto bob = cancellation::new_cancellation_handle();
  run(cancellations->register_handle("conv-1", "alpha", "id-bob", bob));

  struct Case {
    const char* name;
    std::string content;
    std::string data;
  };
  // Names are matched exactly as given: " bob" with a leading space isn't trimmed and so isn't
  // found.
  const Case cases[] = {
      {"bob", "Teammate `bob` cancelled", R"({"agent_id":"id-bob","agent_name":"bob","stopped":true})"},
      {"amy", "agent `amy` resolved but has no cancellation token registered — noop",
       R"({"agent_name":"amy","reason":"no_cancel_token","stopped":false})"},
      {"carol", "no agent named `carol` in this session — assuming already stopped (noop)",
       R"({"agent_name":"carol","reason":"not_found","stopped":false})"},
      {" bob", "no agent named ` bob` in this session — assuming already stopped (noop)",
       R"({"agent_name":" bob","reason":"not_found","stopped":false})"},
      // Filed under no team: not visible from the team's context.
      {"solo", "no agent named `solo` in this session — assuming already stopped (noop)",
       R"({"agent_name":"solo","reason":"not_found","stopped":false})"},
  };
  for (const Case& c : cases) {
    auto result = call(::tarvo::runtime::tools::builtin::team::TeammateStopTool(), json{{"agent_name", c.name}});
    ASSERT_TRUE(result) << c.name << ": " << error_text(result);
    EXPECT_EQ(result->content, c.content);
    // The JSON library sorts object keys by default, so comparing the dumped text is stable.
    EXPECT_EQ(result->data.dump(), c.data);
  }
  // The test's copy sees the cancellation, so it shares state with the registered one, and the
  // reason recorded is a user's cancellation.
  EXPECT_EQ(cancellation::cancellation_reason(bob), cancellation::CancellationReason::UserCancelled);
}

TEST_F(TeammateStopTool, StepsAreRecordedWithTheirPayloads) {
  context.active_team_name = "alpha";
  // The diagnostics are fetched by this call id, so it has to differ from the ids other tests use.
  context.tool_call_id = "call-stop-diagnostics";
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "bob", "id-bob")));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "amy", "id-amy")));
  run(cancellations->register_handle("conv-1", "alpha", "id-bob", cancellation::new_cancellation_handle()));
  // The three names take the three paths in turn, and each leaves an entry record followed by its
  // outcome, six in all. Carol never resolves, so neither of her records has an agent id.
  for (const char* name : {"bob", "amy", "carol"})
    ASSERT_TRUE(call(::tarvo::runtime::tools::builtin::team::TeammateStopTool(), json{{"agent_name", name}}));
  // These entries carry no team name, only the agent id once one is resolved.
  EXPECT_EQ(testing::diagnostics_of("call-stop-diagnostics"),
            (std::vector<std::string>{
                R"(tool.teammate_stop.entry {"agent_name":"bob"})",
                R"(tool.teammate_stop.cancelled agentId=id-bob {"agent_name":"bob"})",
                R"(tool.teammate_stop.entry {"agent_name":"amy"})",
                R"(tool.teammate_stop.no_cancel_token agentId=id-amy {"agent_name":"amy","reason":"no_cancel_token"})",
                R"(tool.teammate_stop.entry {"agent_name":"carol"})",
                R"(tool.teammate_stop.not_found {"agent_name":"carol","reason":"not_found"})",
            }));
}

TEST_F(TeammateStopTool, BadInputAndMissingWiringFail) {
  const ::tarvo::runtime::tools::builtin::team::TeammateStopTool tool;
  // A missing key, an empty string, a number and a bare string all end in the same message.
  for (const json& input : {json::object(), json{{"agent_name", ""}}, json{{"agent_name", 1}}, json("bob")}) {
    EXPECT_EQ(error_text(call(tool, input)), "tool execution failed: missing required string field `agent_name`");
  }
  // A copy is stripped of its registries, so the fixture's own context stays wired.
  ToolExecutionContext ctx = context;
  ctx.registries.teammate_cancellations.reset();
  EXPECT_EQ(error_text(call_in(tool, json{{"agent_name", "bob"}}, ctx)),
            "tool execution failed: cancellation_registry not configured — TeammateStop requires LTR wiring");
  // Both registries are gone by now, and the message names agent_names, which shows that it is
  // checked first.
  ctx.registries.agent_names.reset();
  EXPECT_EQ(error_text(call_in(tool, json{{"agent_name", "bob"}}, ctx)),
            "tool execution failed: agent_names registry not configured — TeammateStop requires LTR wiring");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
