/*
 * Exercises sending messages between the lead and teammates of a team, directly by name or to
 * everyone with "*". A message goes through parsing, recipient look-up, the recipient's inbox and
 * the team's chat log, and one sent to an idle lead also wakes it. The tests share registries of
 * names, inboxes and teams from the fixture and read results back by draining inboxes and reading
 * the log file. Draining empties an inbox, so each count covers only what arrived since the
 * previous drain.
 */
#include "runtime/tools/builtin/team/send_message.h"

#include <mutex>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "runtime/agent/team.h"
#include "runtime/agent/team_paths.h"
#include "runtime/tools/builtin/team/team_chat_log.h"
#include "runtime/tools/builtin/team/team_lifecycle_tools.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
using testing::error_text;
namespace m = structured_message;

// Starts each test with team "alpha" holding bob and amy, and the lead as the default caller.
class SendMessageFixture : public testing::TeamFixture {
 protected:
  // The team has to exist before any teammate is added, because add_teammate writes into its
  // record. The context must name the team as well, since the tool reads the active team from
  // there.
  void SetUp() override {
    TeamFixture::SetUp();
    ASSERT_TRUE(call(TeamCreateTool(), json{{"team_name", "alpha"}}));
    context.active_team_name = "alpha";
    for (const char* name : {"bob", "amy"}) add_teammate(name);
  }
  // A reachable teammate needs three entries: its name mapped to an id, an inbox under that id,
  // and a place in the team record. Direct messages go by name and inbox, while a broadcast walks
  // the record, so tests leave out one entry to get a particular failure.
  std::shared_ptr<runtime::agent::AgentInbox> add_teammate(const std::string& name) {
    const std::string id = "id-" + name;
    EXPECT_TRUE(run(names->register_agent_name("conv-1", "alpha", name, id)));
    auto inbox = runtime::agent::new_agent_inbox();
    run(inboxes->register_agent_inbox("conv-1", "alpha", id, inbox));
    auto handle = run(teams->get_team_handle("conv-1", "alpha"));
    (*handle)->record.teammates.push_back(runtime::agent::TeamMember{id, name, runtime::agent::TeammateData{}, {}, {}});
    return inbox;
  }
  // Takes out everything waiting; an agent without an inbox gives an empty list, just like one
  // with no messages.
  std::vector<runtime::agent::InboxItem> drain(const std::string& agent_id) {
    auto inbox = run(inboxes->get_agent_inbox("conv-1", "alpha", agent_id));
    if (!inbox) return {};
    return run(runtime::agent::drain_agent_inbox(*inbox));
  }
  // Returns a copy of the context with another caller, so the fixture's context goes on speaking
  // for the lead.
  ToolExecutionContext as(const std::string& agent_id) const {
    ToolExecutionContext ctx = context;
    ctx.agent_id = agent_id;
    return ctx;
  }
  // Reads the log afresh each time. When no message has been logged the file may not exist; the
  // stream then yields no line and the result is empty.
  std::vector<std::string> chat_lines() const {
    std::ifstream in(runtime::agent::TeamPaths{conv_dir, std::string("alpha")}.team_chat_jsonl());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  ::tarvo::runtime::tools::builtin::team::SendMessageTool send;
};
using SendMessageTool = SendMessageFixture;

TEST_F(SendMessageTool, ParsesObjectsJsonTextsAndRescuesMalformedTexts) {
  struct Case {
    json input;
    StructuredMessage expected;
  };
  const Case cases[] = {
      {json{{"type", "text"}, {"content", "hi"}}, m::Text{"hi"}},
      {json(R"({"type":"text","content":"hi"})"), m::Text{"hi"}},
      {json(R"({"type":"shutdown_request"})"), m::ShutdownRequest{}},
      // A model's broken escaping: the content runs to the last quote, then \n, \" and \\ are unescaped.
      {json(R"({"type":"text","content":"line1\nsaid \"x\" a\\b"})" "junk"),
       m::Text{"line1\nsaid \"x\" a\\b"}},
      {json(R"({"type":"text", "content":   "broken "quote" here"})"), m::Text{"broken \"quote\" here"}},
  };
  // Objects and valid JSON texts must give equal messages, and the rescue handles a text only when
  // it is not valid JSON, as with the trailing "junk" or the bare quotes around the word quote.
  for (const Case& c : cases) {
    auto parsed = parse_message_argument(c.input);
    ASSERT_TRUE(parsed) << c.input.dump() << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.input.dump();
  }
  auto plain = parse_message_argument(json("hello"));
  // Plain text is not taken as a message. The error joins both attempts, first the type mismatch
  // and then the failure to parse the string as JSON.
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), ::testing::StartsWith("invalid type: "));
  EXPECT_THAT(plain.error(), ::testing::HasSubstr("; also failed to parse JSON-string payload: "));
  // Without all three quoted words nothing is rescued.
  EXPECT_FALSE(parse_message_argument(json(R"({"type":"note","content":"x" broken)")));
  EXPECT_FALSE(parse_message_argument(json(nullptr)));
}


TEST_F(SendMessageTool, RepeatedLeadMessageIsSuppressedUntilTheTeammateAnswers) {
  const json hi{{"to", "bob"}, {"message", {{"type", "text"}, {"content", "hi"}}}};
  auto first = call(send, hi);
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ(first->content, "delivered text to `bob`");
  EXPECT_EQ(first->data.dump(), R"({"delivered_to":"bob","variant":"text"})");

  // Same recipient and same message with no answer in between: the call still succeeds, but the
  // text and two extra data fields tell the model that nothing was sent.
  auto second = call(send, hi);
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(second->content, "suppressed duplicate text to `bob`; previous Lead message is still pending");
  EXPECT_EQ(second->data["duplicate_suppressed"], true);
  EXPECT_EQ(second->data["reason"], "pending_outbound_without_reply");

  // Two calls, one item: the suppressed one reached neither the inbox nor the chat log. The drain
  // also empties bob's inbox for the count further down.
  auto items = drain("id-bob");
  ASSERT_EQ(items.size(), 1u);
  const auto& delivered = std::get<runtime::agent::InboxMessage>(items[0]);
  EXPECT_EQ(delivered.from, runtime::agent::InboxSender::lead());
  EXPECT_EQ(delivered.message, json::parse(R"({"type":"text","content":"hi"})"));
  EXPECT_EQ(chat_lines().size(), 1u);

  // Bob's answer to the lead ends the pending state, after which the identical message may go out
  // again.
  auto reply = call_in(send, json{{"to", "team-lead"}, {"message", {{"type", "text"}, {"content", "ok"}}}}, as("id-bob"));
  ASSERT_TRUE(reply) << error_text(reply);
  auto lead_items = drain("lead-conv-1");
  ASSERT_EQ(lead_items.size(), 1u);
  EXPECT_EQ(std::get<runtime::agent::InboxMessage>(lead_items[0]).from, runtime::agent::InboxSender::teammate("bob"));

  auto third = call(send, hi);
  ASSERT_TRUE(third) << error_text(third);
  EXPECT_FALSE(third->data.contains("duplicate_suppressed"));
  EXPECT_EQ(drain("id-bob").size(), 1u);
  // The first message, bob's reply and the third message; the suppressed second left no line.
  EXPECT_EQ(chat_lines().size(), 3u);
}

// Cases run from the shape of the input to the look-up of the recipient. An unparsed message is
// refused before any recipient is checked, and " bob" is not trimmed, so it is an unknown name.
TEST_F(SendMessageTool, RefusalsPushNothing) {
  struct Case {
    json input;
    std::optional<std::string> agent_id;
    std::string error;
  };
  const Case cases[] = {
      {json::array(), std::nullopt, "missing required string field `to`"},
      {json{{"to", ""}, {"message", "x"}}, std::nullopt, "missing required string field `to`"},
      {json{{"to", 3}, {"message", "x"}}, std::nullopt, "missing required string field `to`"},
      {json{{"to", "bob"}}, std::nullopt, "missing required object field `message`"},
      {json{{"to", "bob"}, {"message", "hello"}}, std::nullopt, "invalid `message` payload: "},
      {json{{"to", "team-lead"}, {"message", {{"type", "text"}, {"content", "x"}}}}, std::nullopt,
       "self-send rejected: caller `team-lead` cannot SendMessage to itself"},
      {json{{"to", "carol"}, {"message", {{"type", "text"}, {"content", "x"}}}}, std::nullopt,
       "no agent named `carol` in this session — call TeamCreate first or check the spelling"},
      {json{{"to", " bob"}, {"message", {{"type", "text"}, {"content", "x"}}}}, std::nullopt,
       "no agent named ` bob` in this session — call TeamCreate first or check the spelling"},
  };
  for (const Case& c : cases) {
    ToolExecutionContext ctx = context;
    ctx.agent_id = c.agent_id;
    auto result = call_in(send, c.input, ctx);
    ASSERT_FALSE(result) << c.input.dump();
    // Only the start is compared, because the payload error goes on with the parser's own details.
    EXPECT_THAT(error_text(result), ::testing::StartsWith("tool execution failed: " + c.error)) << c.input.dump();
  }
  // Checked after the whole list, so a single stray delivery or log line from any case would show.
  EXPECT_TRUE(drain("id-bob").empty());
  EXPECT_TRUE(chat_lines().empty());

  // A name without an inbox gives its own message, different from an unknown name. Ghost is not in
  // the team record either, which shows that a direct message does not look there.
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "ghost", "id-ghost")));
  EXPECT_EQ(error_text(call(send, json{{"to", "ghost"}, {"message", {{"type", "text"}, {"content", "x"}}}})),
            "tool execution failed: agent `ghost` is registered but has no inbox — likely already exited or not a "
            "Teammate");
  (*run(inboxes->get_agent_inbox("conv-1", "alpha", "id-amy")))->close();
  // Amy's inbox is still registered but closed, so the look-up succeeds and it is the push that
  // fails.
  EXPECT_EQ(error_text(call(send, json{{"to", "amy"}, {"message", {{"type", "text"}, {"content", "x"}}}})),
            "tool execution failed: agent `amy` inbox closed; message dropped");
}

TEST_F(SendMessageTool, BroadcastSkipsTheCallerAndReportsUnreachableMembers) {
  add_teammate("cid");
  (*run(inboxes->get_agent_inbox("conv-1", "alpha", "id-cid")))->close();
  // Dan has a name and a place in the record but no inbox, while eve below has a place in the
  // record only. With cid's closed inbox, that gives the three ways a member can be skipped.
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "dan", "id-dan")));  // no inbox
  auto handle = run(teams->get_team_handle("conv-1", "alpha"));
  (*handle)->record.teammates.push_back(runtime::agent::TeamMember{"id-dan", "dan", runtime::agent::TeammateData{}, {}, {}});
  (*handle)->record.teammates.push_back(runtime::agent::TeamMember{"id-eve", "eve", runtime::agent::TeammateData{}, {}, {}});  // no name

  // Bob is the caller, so of the six members he is left out silently, amy and the lead receive the
  // message, and the other three are reported with a reason.
  auto result = call_in(send, json{{"to", "*"}, {"message", {{"type", "shutdown_request"}}}}, as("id-bob"));
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->content,
            "broadcast shutdown_request delivered to 2 recipient(s); skipped: cid (inbox closed), dan (no inbox), "
            "eve (unresolved name)");
  // The raw string needs its own delimiter, because the text contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(result->data.dump(),
            R"~({"broadcast":true,"delivered":2,"skipped":["cid (inbox closed)","dan (no inbox)","eve (unresolved name)"],"variant":"shutdown_request"})~");
  EXPECT_TRUE(drain("id-bob").empty());
  EXPECT_EQ(drain("id-amy").size(), 1u);
  auto lead_items = drain("lead-conv-1");
  ASSERT_EQ(lead_items.size(), 1u);
  EXPECT_EQ(std::get<runtime::agent::InboxMessage>(lead_items[0]).from, runtime::agent::InboxSender::teammate("bob"));
}

TEST_F(SendMessageTool, BroadcastUsesTheContextsTeamAmongSeveral) {
  ASSERT_TRUE(call(TeamCreateTool(), json{{"team_name", "beta"}}));
  // "alpha" is listed first; the lead now works in "beta", whose only member is itself.
  context.active_team_name = "beta";
  auto result = call(send, json{{"to", "*"}, {"message", {{"type", "text"}, {"content", "all"}}}});
  ASSERT_TRUE(result) << error_text(result);
  // A team with nobody else in it is no error: the broadcast succeeds with a count of zero.
  EXPECT_EQ(result->content, "broadcast text delivered to 0 recipient(s)");
  // The recipients come from the context's team and not from the first team listed, so alpha's
  // members must get nothing.
  EXPECT_TRUE(drain("id-bob").empty());
  EXPECT_TRUE(drain("id-amy").empty());
}

TEST_F(SendMessageTool, ATeammatesReplyWakesAnIdleLeadAndIsNeverSuppressed) {
  std::mutex mutex;
  std::vector<std::string> woken;  // "session/lead/team" per wake
  // The callback records its arguments under a lock, so the check below holds whichever thread
  // runs it.
  lead_idle->set_wake_fn([&](std::string session, std::string lead, std::string team) {
    std::lock_guard lock(mutex);
    woken.push_back(session + "/" + lead + "/" + team);
  });
  const runtime::agent::SessionAgentKey lead{"conv-1", "lead-conv-1"};
  // The wake depends on this state: only a lead marked idle can go from idle to running when a
  // message arrives.
  run(lead_idle->mark_idle(lead));
  const json reply{{"to", "team-lead"}, {"message", {{"type", "text"}, {"content", "done"}}}};
  // Two identical replies must both arrive, since the suppression of repeats applies to the lead's
  // messages and not to a teammate's.
  for (int i = 0; i < 2; ++i) {
    auto result = call_in(send, reply, as("id-bob"));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->content, "delivered text to `team-lead`");
  }
  EXPECT_EQ(drain("lead-conv-1").size(), 2u);
  {
    std::lock_guard lock(mutex);
    // Two messages but one wake: the first moved the lead to running, so there was no idle lead
    // left to wake for the second.
    EXPECT_EQ(woken, std::vector<std::string>{"conv-1/lead-conv-1/alpha"});  // the second found it running
  }
  auto [state, pending] = run(lead_idle->inspect(lead));
  // The pending mark remains set because nothing in the test has run the lead to take up its
  // messages.
  EXPECT_TRUE(pending);
}

TEST_F(SendMessageTool, StepsAreRecordedWithTheirPayloads) {
  // Set before any call, so that as() copies it too and diagnostics_of() can pick out the steps of
  // all four sends by this id.
  context.tool_call_id = "call-send-diagnostics";
  // Does nothing, but it has to be present for the last field of the enqueue step to report a
  // wake.
  lead_idle->set_wake_fn([](std::string, std::string, std::string) {});
  run(lead_idle->mark_idle(runtime::agent::SessionAgentKey{"conv-1", "lead-conv-1"}));
  const json hi{{"to", "bob"}, {"message", {{"type", "text"}, {"content", "hi"}}}};
  ASSERT_TRUE(call(send, hi));
  // The repeat still records its entry step, then the suppression step in place of inbox_sent, so
  // the log tells a dropped message from a delivered one.
  ASSERT_TRUE(call(send, hi));
  ASSERT_TRUE(call_in(send, json{{"to", "team-lead"}, {"message", {{"type", "text"}, {"content", "ok"}}}}, as("id-bob")));
  ASSERT_TRUE(call(send, json{{"to", "*"}, {"message", {{"type", "shutdown_request"}}}}));
  // Nine steps from four calls: two each for the first, the repeat and the broadcast, and three
  // for the reply to the lead, which adds the wake. The broadcast records one closing step with
  // totals, not one per recipient; its two deliveries are bob and amy.
  EXPECT_EQ(testing::diagnostics_of("call-send-diagnostics"),
            (std::vector<std::string>{
                R"(tool.send_message.entry teamName=alpha {"broadcast":false,"to":"bob","variant":"text"})",
                R"(tool.send_message.inbox_sent teamName=alpha ok=true {"to_name":"bob","variant":"text"})",
                R"(tool.send_message.entry teamName=alpha {"broadcast":false,"to":"bob","variant":"text"})",
                R"(tool.send_message.duplicate_pending_suppressed teamName=alpha ok=true {"to_name":"bob","variant":"text"})",
                R"(tool.send_message.entry teamName=alpha {"broadcast":false,"to":"team-lead","variant":"text"})",
                R"(tool.send_message.inbox_sent teamName=alpha ok=true {"to_name":"team-lead","variant":"text"})",
                R"(tool.send_message.path_c_enqueue teamName=alpha agentId=lead-conv-1 ok=true {"transition":"idle_to_running","wake_fired":true})",
                R"(tool.send_message.entry teamName=alpha {"broadcast":true,"to":"*","variant":"shutdown_request"})",
                R"(tool.send_message.broadcast.completed teamName=alpha ok=true {"delivered":2,"skipped_count":0,"variant":"shutdown_request"})",
            }));
}

// An id with no registered name is not refused; the message is delivered and attributed to the
// system, both in the inbox item and in the chat log.
TEST_F(SendMessageTool, AnUnregisteredCallerSendsAsSystem) {
  auto result = call_in(send, json{{"to", "amy"}, {"message", {{"type", "text"}, {"content", "x"}}}}, as("stranger"));
  ASSERT_TRUE(result) << error_text(result);
  auto items = drain("id-amy");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<runtime::agent::InboxMessage>(items[0]).from, runtime::agent::InboxSender::system());
  // Asserted and not merely expected, because the next line indexes the first entry.
  ASSERT_EQ(chat_lines().size(), 1u);
  EXPECT_EQ(json::parse(chat_lines()[0])["from"], "system");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
