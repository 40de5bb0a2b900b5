/*
 * Checks how a change to a task is reported to the team's lead: the text of the note, its arrival
 * in the lead's inbox, the waking of an idle lead, and the outcome returned and logged. One test
 * sends a real claim through the dispatcher; two others call the notifier directly with altered
 * copies of the context. The registries are shared by all cases of a test, so the cases differ by
 * the agent, team and conversation set in the context. Reading the lead's messages also empties
 * the inbox, which lets each case count from zero.
 */
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/tools/builtin/team/task_list.h"
#include "support/log_capture.h"
#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
using testing::error_text;

class TaskNotify : public testing::TaskFixture {
 protected:
  // Fixes the status and the action so that tests vary the context alone. An empty optional means
  // that no notification was attempted, as opposed to a named outcome such as `SkippedSelfActor`.
  std::optional<NotifyOutcome> notify(ToolExecutionContext ctx, std::string id = "4", std::string subject = "s") {
    return run(notify_lead_of_task_change(std::move(ctx), std::move(id), std::move(subject), "pending",
                                          TaskChangeAction::updated));
  }
};

TEST_F(TaskNotify, EscapingAndTheFourLines) {
  // The `&` of a freshly written `&lt;` must not be escaped again, while input that already looks
  // escaped gets no special treatment: `&amp;` becomes `&amp;amp;`. The apostrophe stays as it is.
  const std::pair<const char*, const char*> escapes[] = {
      {R"(a<b & "c")", "a&lt;b &amp; &quot;c&quot;"},
      {"it's > &amp;", "it's &gt; &amp;amp;"},
      {"plain", "plain"},
  };
  for (const auto& [raw, escaped] : escapes) EXPECT_EQ(xml_escape_text(raw), escaped);
  // The id and the actor stand inside double-quoted attributes, so they need the same escaping as
  // the subject.
  EXPECT_EQ(task_notification_text("<7>", "r&d", TaskChangeAction::claimed, "x\"y", "in_progress"),
            "<task-notification id=\"&lt;7&gt;\" actor=\"r&amp;d\" action=\"claimed\">\n"
            "  <subject>x&quot;y</subject>\n"
            "  <status>in_progress</status>\n"
            "</task-notification>");
}

TEST_F(TaskNotify, ATeammatesClaimReachesTheLeadFromSystemAndWakesIt) {
  form_team();
  // The lead goes idle first, so that the `Running` state read at the end shows the effect of the
  // claim's note.
  EXPECT_FALSE(run(lead_idle->mark_idle(runtime::agent::SessionAgentKey{"conv-1", "id-lead"})));
  for (int i = 0; i < 4; ++i) plant(std::to_string(i + 1), record(std::to_string(i + 1), R"(a<b & "c")"));

  auto claimed = dispatch("TaskClaim", json{{"taskId", "4"}}, teammate);
  ASSERT_TRUE(claimed) << error_text(claimed);
  auto messages = lead_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, "system");
  // A claim leaves the status at `pending`; the lead learns of it from the action and the actor.
  EXPECT_EQ(messages[0].second,
            "<task-notification id=\"4\" actor=\"researcher\" action=\"claimed\">\n"
            "  <subject>a&lt;b &amp; &quot;c&quot;</subject>\n"
            "  <status>pending</status>\n"
            "</task-notification>");
  auto [state, pending] = run(lead_idle->inspect(runtime::agent::SessionAgentKey{"conv-1", "id-lead"}));
  EXPECT_EQ(state, runtime::agent::LeadState::Running);
}

TEST_F(TaskNotify, OutcomesAndTheirDebugLines) {
  form_team();
  // Each team gets just enough state to stop at a different step: beta has a named agent but no
  // `team-lead`, gamma has a lead whose inbox is closed, and delta has a lead name with no inbox
  // behind it.
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "beta", "x", "id-beta-x")));
  auto closed_inbox = runtime::agent::new_agent_inbox();
  closed_inbox->close();
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "gamma", "team-lead", "id-gamma-lead")));
  run(inboxes->register_agent_inbox("conv-1", "gamma", "id-gamma-lead", closed_inbox));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "delta", "team-lead", "id-delta-lead")));

  struct Case {
    const char* label;
    std::optional<std::string> agent_id;
    std::string team;
    std::string conversation = "conv-1";
    NotifyOutcome outcome;
    std::optional<std::string> actor;  // the actor of the delivered note
  };
  // An actor that cannot be named does not stop delivery; the note then says `unknown-actor`.
  const Case cases[] = {
      {"teammate", "id-researcher", "alpha", "conv-1", NotifyOutcome::Delivered, "researcher"},
      {"unregistered agent id", "id-ghost", "alpha", "conv-1", NotifyOutcome::Delivered, "unknown-actor"},
      {"no agent id", std::nullopt, "alpha", "conv-1", NotifyOutcome::Delivered, "unknown-actor"},
      {"the lead itself", "id-lead", "alpha", "conv-1", NotifyOutcome::SkippedSelfActor, std::nullopt},
      {"no team in the conversation", "id-researcher", "alpha", "conv-9", NotifyOutcome::NoTeam, std::nullopt},
      {"team without a lead name", "id-beta-x", "beta", "conv-1", NotifyOutcome::LeadNotResolved, std::nullopt},
      {"lead without an inbox", std::nullopt, "delta", "conv-1", NotifyOutcome::LeadNoInbox, std::nullopt},
      {"closed inbox", std::nullopt, "gamma", "conv-1", NotifyOutcome::InboxClosed, std::nullopt},
  };
  for (const Case& c : cases) {
    // Created anew for each case, because the comparison below expects exactly one line.
    tarvo::testing::ProcessLog log{std::string(kTaskToolsLogTarget)};
    ToolExecutionContext ctx = context;
    ctx.agent_id = c.agent_id;
    ctx.active_team_name = c.team;
    ctx.conversation_id = c.conversation;
    EXPECT_EQ(notify(ctx), c.outcome) << c.label;
    EXPECT_EQ(log.messages_with("[task_tools] notify_lead"),
              std::vector<std::string>{"[task_tools] notify_lead task=4 action=updated outcome=" +
                                       std::string(notify_outcome_name(c.outcome))})
        << c.label;
    auto messages = lead_messages();
    if (c.actor) {
      ASSERT_EQ(messages.size(), 1u) << c.label;
      // Compares the opening line alone, cut at the first newline, since that is where the actor
      // appears.
      EXPECT_EQ(messages[0].second.substr(0, messages[0].second.find('\n')),
                "<task-notification id=\"4\" actor=\"" + *c.actor + "\" action=\"updated\">")
          << c.label;
    } else {
      EXPECT_TRUE(messages.empty()) << c.label;
    }
  }
}

TEST_F(TaskNotify, WithoutSupervisorDeliveredUnwokenAndWithoutRegistriesNothing) {
  form_team();
  ToolExecutionContext unsupervised = teammate;
  // Drops the supervisor from this copy; the fixture's own pointer stays usable for the inspection
  // below.
  unsupervised.lead_idle.reset();
  EXPECT_EQ(notify(unsupervised), NotifyOutcome::Delivered);
  EXPECT_EQ(lead_messages().size(), 1u);
  auto [state, pending] = run(lead_idle->inspect(runtime::agent::SessionAgentKey{"conv-1", "id-lead"}));
  EXPECT_EQ(state, std::nullopt) << "nobody asked to wake the lead";

  // Takes away one registry per round: teams, then agent names, then inboxes. Any one of them
  // missing ends the attempt with no outcome, no log line and no message.
  for (int missing = 0; missing < 3; ++missing) {
    tarvo::testing::ProcessLog log{std::string(kTaskToolsLogTarget)};
    ToolExecutionContext ctx = teammate;
    if (missing == 0) ctx.team_registry.reset();
    if (missing == 1) ctx.registries.agent_names.reset();
    if (missing == 2) ctx.registries.teammate_inboxes.reset();
    EXPECT_EQ(notify(ctx), std::nullopt);
    EXPECT_TRUE(log.messages_with("notify_lead").empty());
    EXPECT_TRUE(lead_messages().empty());
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
