/*
 * Checks how the agent tool turns JSON input into a launch request, turns a launch outcome back
 * into reply text, and lists the known agents in its description. Parsing, type resolution and the
 * implicit team rule are called directly. Replies and requests go through AgentTool with a
 * launcher that starts no worker: a test presets the launcher's outcome, makes the call, then
 * reads what was recorded. The description tests use the fixture's own tool and also read back the
 * metrics entry that rendering writes.
 */
#include "runtime/tools/builtin/agent/agent_tool_input.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "runtime/tools/builtin/agent/agent_description.h"
#include "runtime/tools/builtin/agent/spawn_fixture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {
namespace {

using nlohmann::json;

// A launcher that records what it was handed and answers what it was told to.
class RecordingLauncher final : public runtime::agent::SpawnSubagentLauncher {
 public:
  async::Task<tl::expected<std::string, std::string>> run_foreground(runtime::agent::SubagentLaunchRequest,
                                                                     runtime::agent::SubagentParentContext) const override {
    // Foreground calls in these tests arrive through launch_foreground; a call routed here instead
    // would show up as this error in the reply.
    co_return tl::unexpected(std::string("unused"));
  }
  async::Task<tl::expected<runtime::agent::BackgroundLaunch, std::string>> launch_background(
      runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const override {
    // Recorded before the preset answer is returned, so a launch that is told to fail still counts
    // as a launch.
    requests.push_back(request);
    parents.push_back(parent);
    co_return background;
  }
  async::Task<runtime::agent::SubagentLaunchOutcome> launch_foreground(runtime::agent::SubagentLaunchRequest request,
                                                       runtime::agent::SubagentParentContext parent) const override {
    requests.push_back(request);
    parents.push_back(parent);
    co_return foreground;
  }
  async::Task<std::optional<runtime::agent::TeammateLlmEngine>> build_teammate_llm_engine(
      runtime::agent::SubagentParentContext) const override {
    co_return std::nullopt;
  }
  // Mutable because the overridden launch methods are const, yet each launch has to append here.
  mutable std::vector<runtime::agent::SubagentLaunchRequest> requests;
  mutable std::vector<runtime::agent::SubagentParentContext> parents;
  // The presets are copied out on each launch, so one stays in force until a test assigns another.
  // Tests that care only about the request can rely on these defaults.
  tl::expected<runtime::agent::BackgroundLaunch, std::string> background = runtime::agent::BackgroundLaunch{"id-1", std::nullopt};
  runtime::agent::SubagentLaunchOutcome foreground = runtime::agent::LaunchCompleted{"text"};
};

class AgentToolInput : public SpawnFixture {
 protected:
  std::shared_ptr<RecordingLauncher> recorder = std::make_shared<RecordingLauncher>();
  // Builds a new tool for each call around the same recorder and registry, so outcomes preset
  // between two calls take effect. Success and failure are both flattened to text, which lets a
  // test compare either with one string.
  std::string answer(json input) {
    AgentTool agent_tool(recorder, agents);
    ToolCallResult r = run(agent_tool.call(std::move(input), context));
    return r ? r->content : tool_error_text(r.error());
  }
};

TEST_F(AgentToolInput, FallbacksAndRequiredFieldsTable) {
  const json base = {{"prompt", "p"}, {"description", "d"}};
  // Copies the valid base input and sets one key, so a row built this way can differ from good
  // input by that key alone.
  auto with = [&](const char* key, json value) {
    json input = base;
    input[key] = std::move(value);
    return input;
  };
  struct Case {
    json input;
    std::string error{};  // empty: parsed
    std::optional<std::uint64_t> budget{};
    bool background = false;
    bool has_model = false, has_name = false, has_team = false;
  };
  // Required fields must be strings but may be empty: prompt 5 counts as missing, prompt "" is
  // accepted. An input that is not an object fails on the first required field. Optional fields
  // with an unusable value are dropped without an error: an empty model, name or team_name reads
  // as absent, the string "true" leaves run_in_background false, and budgets of -5, 2.5 or "100"
  // give no budget. A budget of 0 is raised to 1.
  const Case cases[] = {
      {json::array(), "missing required field: prompt"},
      {{{"prompt", 5}, {"description", "d"}}, "missing required field: prompt"},
      {{{"prompt", "p"}}, "missing required field: description"},
      {{{"prompt", ""}, {"description", ""}}, ""},
      {with("model", ""), ""},
      {with("model", "haiku"), "", std::nullopt, false, true},
      {with("name", ""), ""},
      {with("name", "scout"), "", std::nullopt, false, false, true},
      {with("team_name", ""), ""},
      {with("team_name", "alpha"), "", std::nullopt, false, false, false, true},
      {with("run_in_background", "true"), ""},
      {with("run_in_background", true), "", std::nullopt, true},
      {with("_auto_background_after_ms", 0), "", 1},
      {with("_auto_background_after_ms", 250), "", 250},
      {with("_auto_background_after_ms", -5), ""},
      {with("_auto_background_after_ms", 2.5), ""},
      {with("_auto_background_after_ms", "100"), ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_agent_tool_input(c.input);
    if (!c.error.empty()) {
      // Has to stop the test when parsing succeeded, since error() may be read only on a failed
      // result.
      ASSERT_FALSE(parsed) << c.input.dump();
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << c.input.dump() << ": " << parsed.error();
    EXPECT_EQ(parsed->auto_background_after_ms, c.budget) << c.input.dump();
    EXPECT_EQ(parsed->run_in_background, c.background) << c.input.dump();
    EXPECT_EQ(parsed->model.has_value(), c.has_model) << c.input.dump();
    EXPECT_EQ(parsed->name.has_value(), c.has_name) << c.input.dump();
    EXPECT_EQ(parsed->team_name.has_value(), c.has_team) << c.input.dump();
  }
}

TEST_F(AgentToolInput, ImplicitTeamNeedsActiveTeamNameAndBothWordLists) {
  struct Case {
    std::string description, prompt;
    std::optional<std::string> name, active, team_name;
    bool applies;
  };
  // The first three rows share name and active team and differ in one text at a time. Shortening
  // the description from 圆桌讨论 to 讨论, or replacing the prompt, turns the result to false, so a
  // match in one word list is not enough.
  const Case cases[] = {
      {"圆桌讨论", "请从你的角度谈观点", "amy", "alpha", std::nullopt, true},
      {"讨论", "请从你的角度谈观点", "amy", "alpha", std::nullopt, false},  // no team word
      {"圆桌讨论", "谈谈", "amy", "alpha", std::nullopt, false},            // no speaking word
      {"report to team-lead", "发表看法", "amy", "alpha", std::nullopt, true},
      {"专家", "共识", std::nullopt, "alpha", std::nullopt, false},  // no name
      {"专家", "共识", "amy", std::nullopt, std::nullopt, false},    // no active team
      {"专家", "共识", "amy", "alpha", "beta", false},               // explicit team instead
      {"团", "队发言", "amy", "alpha", std::nullopt, false},  // the words do not span description and prompt
  };
  for (const Case& c : cases) {
    // The qualified name is needed because the test class is also called AgentToolInput and hides
    // the input struct in here.
    builtin::agent::AgentToolInput input;
    input.description = c.description;
    input.prompt = c.prompt;
    input.name = c.name;
    input.team_name = c.team_name;
    EXPECT_EQ(implicit_team_applies(input, c.active), c.applies) << c.description << " / " << c.prompt;
  }
}

TEST_F(AgentToolInput, SubagentTypeDefaultsOnlyWithATeamAndUnknownTypesListTheChoices) {
  builtin::agent::AgentToolInput input;
  // The flag says whether a team is in play. With one, an absent type falls back to
  // general-purpose; without one, the same input is an error.
  EXPECT_EQ(resolve_subagent_type(input, true).value(), "general-purpose");
  EXPECT_EQ(resolve_subagent_type(input, false).error(), "missing required field: subagent_type");

  // Begins with a space because it is appended directly after the full stop of either message,
  // with or without a list of choices.
  const std::string hint =
      " Add new agents under ~/.vostrand/agents/ or <workspace>/agents/, or use a builtin agent name.";
  EXPECT_EQ(unknown_subagent_type_text("x", {definition("a"), definition("b"), definition("c")}),
            "unknown subagent_type 'x'. Available subagent_type values: a, b, c." + hint);
  EXPECT_EQ(unknown_subagent_type_text("x", {}), "unknown subagent_type 'x'; no agents configured." + hint);
}

TEST_F(AgentToolInput, RepliesAndFailuresByLaunchKind) {
  // The same input serves both paths; only run_in_background decides whether the tool calls
  // launch_background or launch_foreground.
  const json fg = {{"prompt", "p"}, {"description", "d"}, {"subagent_type", "explore"}};
  json bg = fg;
  bg["run_in_background"] = true;
  bg["name"] = "scout";

  recorder->background = runtime::agent::BackgroundLaunch{"id-1", "scout"};
  // The reply can be compared as an exact string because nlohmann::json keeps object keys sorted.
  // agent_id and task_id both carry the launch's single id.
  EXPECT_EQ(answer(bg),
            "{\"agent_id\":\"id-1\",\"name\":\"scout\",\"status\":\"async_launched\",\"task_id\":\"id-1\","
            "\"task_type\":\"local_agent\"}");
  // The failure text is nested: a general tool prefix, then one for the launch kind ("async
  // sub-agent" here, "sub-agent" for foreground), then the launcher's own reason.
  recorder->background = tl::unexpected(std::string("no room"));
  EXPECT_EQ(answer(bg), "tool execution failed: async sub-agent launch failed: no room");

  recorder->foreground = runtime::agent::LaunchCompleted{"final words"};
  EXPECT_EQ(answer(fg), "final words");
  recorder->foreground = runtime::agent::LaunchFailed{"broke"};
  EXPECT_EQ(answer(fg), "tool execution failed: sub-agent launch failed: broke");
  // Moving to the background is a success for the caller. The reply is a handle like that of a
  // background launch, plus the flag and the budget in milliseconds, and a missing name is written
  // as null rather than left out.
  recorder->foreground = runtime::agent::LaunchAutoBackgrounded{"id-2", std::nullopt, 15000};
  EXPECT_EQ(
      answer(fg),
      "{\"agent_id\":\"id-2\",\"assistant_auto_backgrounded\":true,\"auto_background_after_ms\":15000,"
      "\"name\":null,\"status\":\"async_launched\",\"task_id\":\"id-2\",\"task_type\":\"local_agent\"}");
}

TEST_F(AgentToolInput, RequestCarriesTheParsedValuesAndTheDefinitionsModel) {
  runtime::agent::AgentDefinition d = definition("coder");
  d.model = "sonnet";
  agents->register_agent_definition(d);
  context.agent_id = "agent-parent";
  // The empty model parses as absent, so the definition's "sonnet" fills the gap, and the budget
  // of 0 reaches the launcher as 1. The empty prompt does not stop the launch.
  EXPECT_EQ(answer({{"prompt", ""},
                    {"description", "fix"},
                    {"subagent_type", "coder"},
                    {"model", ""},
                    {"_auto_background_after_ms", 0}}),
            "text");
  ASSERT_EQ(recorder->requests.size(), 1u);
  const runtime::agent::SubagentLaunchRequest& r = recorder->requests[0];
  EXPECT_EQ(r.model, "sonnet");
  EXPECT_EQ(r.auto_background_after_ms, 1u);
  EXPECT_EQ(r.subagent_type, "coder");
  const runtime::agent::SubagentParentContext& p = recorder->parents[0];
  EXPECT_EQ(p.run_id, "run-1");
  EXPECT_EQ(p.caller_agent_id, "agent-parent");
  // The parent context holds the caller's own cancellation handle, so the launcher can react when
  // the calling turn is cancelled.
  EXPECT_EQ(p.cancellation, context.cancellation);
  EXPECT_EQ(p.source_code, 4);
}

TEST_F(AgentToolInput, RefusedInputLaunchesNothing) {
  // The three calls fail at successive checks: a required field, the subagent_type that is
  // mandatory without a team, then the lookup among registered agents. Each one must return before
  // the launcher is reached, which the empty request list proves at the end.
  EXPECT_EQ(answer({{"description", "d"}}), "tool execution failed: missing required field: prompt");
  EXPECT_EQ(answer({{"prompt", "p"}, {"description", "d"}}),
            "tool execution failed: missing required field: subagent_type");
  EXPECT_EQ(
      answer({{"prompt", "p"}, {"description", "d"}, {"subagent_type", "nope"}}),
      "tool execution failed: unknown subagent_type 'nope'. Available subagent_type values: explore, "
      "general-purpose. Add new agents under ~/.vostrand/agents/ or <workspace>/agents/, or use a builtin "
      "agent name.");
  EXPECT_TRUE(recorder->requests.empty());
}

// The last "tool.spawn_subagent.definition.rendered" entry of the data home's metrics file.
json last_rendered_event() {
  std::ifstream in(storage::registered_data_home_dir() / "logs" / "metrics.jsonl");
  json last;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a broken line parses to a discarded value. That is not an
    // object, so the next check skips it.
    json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == "tool.spawn_subagent.definition.rendered")
      last = entry;
  }
  // Stays null when the file or a matching entry is absent; callers then fail on their
  // expectations about the payload.
  return last;
}

class AgentDescription : public SpawnFixture {};

TEST_F(AgentDescription, EmployeesComeFirstAndTheEventKeepsContextOrder) {
  ToolDescriptionContext ctx;
  // The list starts with general-purpose, whose last value is 0, yet the rendered text puts it
  // last. The two entries with 2 move ahead of it, keep their own order and make up the
  // employee_count of 2.
  ctx.agents = {{"general-purpose", "does anything", 0}, {"emp-1", "writes", 2}, {"emp-2", "draws", 2}};
  const std::string base = lookup_catalog_tool_meta("Agent")->description;
  const std::string section = render_subagent_type_section(ctx);
  // Separates the introductory prose from the list. Its length is pinned in bytes, so rewording
  // the prose means updating the 340 below.
  const std::string head = section.substr(0, section.find("\n\n<available_subagent_types>"));
  EXPECT_EQ(head.size(), 340u);
  EXPECT_EQ(section.substr(head.size()),
            "\n\n<available_subagent_types>\n- `emp-1` — writes\n- `emp-2` — draws\n"
            "- `general-purpose` — does anything\n</available_subagent_types>");

  AgentTool agent_tool = tool();
  ToolCatalogEntryMeta entry = run(agent_tool.description(ctx));
  EXPECT_EQ(entry.description, base + "\n\n" + section);
  json event = last_rendered_event();
  ASSERT_TRUE(event.contains("payload")) << event.dump();
  EXPECT_EQ(event["payload"]["agent_names"], json({"general-purpose", "emp-1", "emp-2"}));
  EXPECT_EQ(event["payload"]["employee_count"], 2);
  EXPECT_EQ(event["payload"]["ctx_agent_count"], 3);
  // Counts the section alone, without the blank line that joins it to the catalog text.
  EXPECT_EQ(event["payload"]["dynamic_len"], section.size());
  EXPECT_EQ(event["payload"]["has_subagent_section"], true);
}

TEST_F(AgentDescription, NoAgentsLeavesTheCatalogText) {
  AgentTool agent_tool = tool();
  ToolCatalogEntryMeta entry = run(agent_tool.description({}));
  EXPECT_EQ(entry.description, lookup_catalog_tool_meta("Agent")->description);
  // The entry is written even when there are no agents to render, with a length of 0 and an empty
  // preview.
  json payload = last_rendered_event()["payload"];
  EXPECT_EQ(payload["dynamic_len"], 0);
  EXPECT_EQ(payload["has_subagent_section"], false);
  EXPECT_EQ(payload["preview"], "");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent::testing
