/*
 * Checks the rules that hold a team lead's turn in order: which tool calls pass, which lines of
 * text are dropped, when an answer is replaced by a waiting notice, and when a round ends the
 * turn. Most tests call the guard functions directly on hand-built JSON histories, from which the
 * guards work out who was declared, who was spawned and who has spoken. The last ones run whole
 * turns against a host that replays scripted steps, then look at the final text and at the
 * requests the host received. A lead turn there needs both a team name on the request and lead
 * instructions in the history.
 */
#include "runtime/chat/team_lead_guards.h"

#include <gtest/gtest.h>

#include "runtime/chat/turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

json user(std::string text) { return json{{"role", "user"}, {"content", std::move(text)}}; }
json agent_result(std::string text) {
  return json{{"role", "tool"}, {"name", "Agent"}, {"content", std::move(text)}};
}
// A message of this form is what marks sender as having spoken; the tests pair it with a roster to
// leave chosen members pending.
json peer(std::string sender) {
  return user("<peer-messages>\n  <peer-message from=\"" + sender +
              "\" variant=\"text\">hi</peer-message>\n"
              "</peer-messages>");
}
llm::ToolCall call(std::string id, std::string name) {
  return llm::ToolCall{std::move(id), std::move(name), json::object()};
}
Names names(const std::vector<llm::ToolCall>& calls) {
  Names out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}
// Repeats a whole unit, so a multi-byte character counts once per repetition: repeat("字", 3) is 3
// characters but 9 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}
// A report of exactly `scalars` characters holding `marker`.
std::string report(std::size_t scalars, std::string marker = "最终报告") {
  // The 4 is the length of the marker in characters. The default and the other marker passed in
  // this file, "落地方案", both have four; a marker of another length would shift the total, and
  // scalars below 4 would wrap around.
  return marker + repeat("字", scalars - 4);
}
// Cuts out the one sentence that differs between interception reminders: from after the opening
// tag's newline up to " 请基于", where the shared instructions begin.
std::string reminder_sentence(const json& reminder) {
  const std::string content = reminder.at("content");
  const auto first = content.find('\n') + 1;
  return content.substr(first, content.find(" 请基于", first) - first);
}

// Declares A and B as members, so a history with peer("A") alone leaves B pending.
const json kRoster = user("# 团队成员\n[name=\"A\"] [name=\"B\"]");

// Pure checks and whole turns against the scripted host share one fixture per suite.
class TeamLeadGuards : public testing::TurnFixture {
 protected:
  // A lead conversation: the team name on the request and the lead's instructions in the history.
  TurnRequest lead_request(std::vector<json> history) {
    // The history goes to the host rather than into the request, so the fixture's host must be the
    // one that runs the returned request.
    host_->history = std::move(history);
    TurnRequest r = request("继续");
    r.team_name = "expert-team";
    return r;
  }
};
// Adds nothing to the fixture; the separate type gives the round-closing tests their own suite
// name.
class TeamLeadClosing : public TeamLeadGuards {};

TEST_F(TeamLeadGuards, SubstantiveReportCountsCharactersAfterTrimming) {
  struct Case {
    const char* name;
    std::string text;
    bool substantive;
  };
  // The limit is 500 characters, not bytes: report(499) is already 1,497 bytes and still fails,
  // while "共识" plus 498 letters is 2 + 498 = 500 and passes. Length alone is not enough, as the
  // 600 characters without a marker show.
  const std::vector<Case> cases = {
      {"499 characters", report(499), false},
      {"500 characters", report(500), true},
      {"white space does not count", "  \n" + report(499) + " \t\n", false},
      {"advice marker", report(500, "落地方案"), true},
      {"no marker", repeat("字", 600), false},
      {"500 ASCII bytes", "共识" + repeat("x", 498), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_substantive_final_report(c.text), c.substantive) << c.name;
}

TEST_F(TeamLeadGuards, ChatterIsStrippedLineByLineInLeadTurnsOnly) {
  const std::vector<json> lead = {user("必须全程使用中文")};
  // The first line goes despite its "\r", and "  RETRYING now" despite indent and capitals. The
  // blank line between the conclusions stays, while the newline at the end is lost.
  EXPECT_EQ(
      strip_lead_progress_chatter(lead, "Let me check the messages\r\n结论一\n  RETRYING now\n\n结论二\n"),
      "结论一\n\n结论二");
  // The same kind of chatter survives here because the history holds no lead instructions.
  EXPECT_EQ(strip_lead_progress_chatter({user("hello")}, "Let me check\n结论"), "Let me check\n结论");
  struct Case {
    const char* line;
    bool kept;
  };
  // Matching ignores case and leading spaces. A bare "let me" is kept although "Let me check" is
  // dropped, and blank lines count as report lines so that paragraphs stay apart.
  const std::vector<Case> cases = {{"  ", true},
                                   {"消息格式需要调整", false},
                                   {"请重新发送。", false},
                                   {"  I'VE sent it", false},
                                   {"all four replied", false},
                                   {"Waiting For B", false},
                                   {"let me", true},
                                   {"The tool is UNAVAILABLE", false},
                                   {"结论", true}};
  for (const auto& c : cases) EXPECT_EQ(is_lead_report_line(c.line), c.kept) << c.line;
}

TEST_F(TeamLeadGuards, DisallowedToolsAreInterceptedAndTheStepContinues) {
  const std::vector<json> messages = {kRoster};
  LeadStepGuard g = guard_lead_tool_step(messages, "看看", {call("1", "Read"), call("2", "SendMessage")}, "");
  EXPECT_EQ(names(g.calls), (Names{"SendMessage"}));
  ASSERT_TRUE(g.reminder);
  EXPECT_EQ((*g.reminder)["isMeta"], true);
  EXPECT_EQ((*g.reminder)["role"], "user");
  EXPECT_EQ(
      (*g.reminder)["content"],
      "<system-reminder>\n你刚才准备调用专家团 Lead 不应使用的工具，已被拦截。 请基于已收到的真实 "
      "peer-messages "
      "继续推进：如果还有成员没发言，就只等待或最多用 SendMessage "
      "提醒一次；如果所有声明成员都已发言，必须先直接输出中文最终决策建议正文，再调用 TeamDelete。不要使用 "
      "TaskOutput/Task 系列工具，不要只说“正在整理”。\n</system-reminder>");
  // Removing Read does not count as dropping the step, since SendMessage is still there to run.
  EXPECT_FALSE(g.dropped());
}

TEST_F(TeamLeadGuards, TeamDeleteInterceptionSentences) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    std::string step_text;
    std::string turn_text;
    std::vector<llm::ToolCall> calls;
    Names kept;
    std::string sentence;  // empty: no reminder
  };
  const std::string full = report(500);
  // Where several reasons apply, one sentence is given. With B pending and only "好" written, the
  // missing report is named first; once turn_text holds a full report, the pending expert becomes
  // the reason. In the last case Bash and TeamDelete are both removed, yet the reminder speaks of
  // the report alone.
  const std::vector<Case> cases = {
      {"short text while pending: before-report wins",
       {kRoster, peer("A")},
       "好",
       "",
       {call("1", "TeamDelete")},
       {},
       "你刚才准备在输出实质最终报告前调用 TeamDelete，已被拦截。"},
      {"report in the turn text, still pending",
       {kRoster, peer("A")},
       "",
       full,
       {call("1", "TeamDelete")},
       {},
       "你刚才准备在仍有专家未发言时调用 TeamDelete，已被拦截。"},
      {"report in the step, all spoken",
       {kRoster, peer("A"), peer("B")},
       full,
       "",
       {call("1", "TeamDelete"), call("2", "Agent")},
       {"TeamDelete", "Agent"},
       ""},
      {"nobody declared never pending",
       {user("hi")},
       full,
       "",
       {call("1", "TeamDelete")},
       {"TeamDelete"},
       ""},
      {"before-report over disallowed",
       {kRoster},
       "",
       "",
       {call("1", "Bash"), call("2", "TeamDelete"), call("3", "Agent")},
       {"Agent"},
       "你刚才准备在输出实质最终报告前调用 TeamDelete，已被拦截。"},
  };
  for (const auto& c : cases) {
    LeadStepGuard g = guard_lead_tool_step(c.messages, c.step_text, c.calls, c.turn_text);
    EXPECT_EQ(names(g.calls), c.kept) << c.name;
    // A missing reminder is compared as an empty string, so the cases with an empty sentence also
    // prove that none was produced.
    EXPECT_EQ(g.reminder ? reminder_sentence(*g.reminder) : std::string(), c.sentence) << c.name;
  }
}

TEST_F(TeamLeadGuards, WaitingNoticeUsesReportMarkersOnly) {
  const std::vector<json> messages = {user("# 团队成员\n[name=\"赵\"] [name=\"A\"] [name=\"B\"]"), peer("B")};
  // The marker alone triggers the notice, however short the text. B has spoken, so A and 赵 remain,
  // and they are listed in sorted order rather than in the roster's order, which has 赵 first.
  EXPECT_EQ(guard_lead_answer(messages, "这是最终报告"),
            "仍在等待 A、赵 的发言。本轮先暂停，避免在真实专家回复前生成模拟内容。");
  EXPECT_EQ(guard_lead_answer(messages, "最终建议如下"), "最终建议如下");
  // With no declared members there is nobody to wait for, so even a report marker gives no notice.
  EXPECT_FALSE(waiting_for_experts_text({user("hi")}, "最终报告"));
  EXPECT_FALSE(waiting_for_experts_text({kRoster, peer("A"), peer("B")}, "最终报告"));
}

TEST_F(TeamLeadGuards, AnswerReminders) {
  const std::vector<json> spoken = {kRoster, peer("A"), peer("B")};
  // The reminder to dissolve needs both conditions: a substantive report and no pending member.
  // The next two lines take away one at a time, first with 499 characters, then with B still
  // silent.
  EXPECT_EQ(lead_answer_reminder(spoken, report(500)), dissolve_team_reminder());
  EXPECT_FALSE(lead_answer_reminder(spoken, report(499)));
  EXPECT_FALSE(lead_answer_reminder({kRoster, peer("A")}, report(500)));

  // The 4-teammate limit: host prompt, a refusal, spawned teammates who all spoke, a short waiting answer.
  const std::vector<json> limited = {
      user("你现在的任务是为用户主持一场圆桌"), agent_result(R"({"status":"teammate_spawned","name":"A"})"),
      json{{"role", "tool"}, {"name", "Agent"}, {"content", "error: max teammate limit reached (4)"}},
      peer("A")};
  EXPECT_EQ(lead_answer_reminder(limited, "还在等待其他专家"), teammate_limit_reminder());
  EXPECT_FALSE(lead_answer_reminder(limited, "谢谢"));  // no waiting word
  EXPECT_FALSE(lead_answer_reminder(limited, "  "));    // empty
  std::vector<json> not_refused = limited;
  // Index 2 is the refusal message. Without it the same waiting answer is legitimate, so no limit
  // reminder may appear.
  not_refused.erase(not_refused.begin() + 2);
  EXPECT_FALSE(lead_answer_reminder(not_refused, "还在等待其他专家"));
  EXPECT_EQ(teammate_limit_reminder()["content"],
            "<system-reminder>\n有专家因本地 4 "
            "人上限创建失败；不要继续等待未成功创建的专家。已成功创建的专家都已经发言，"
            "请基于现有真实 peer-messages 直接输出中文最终报告正文，然后调用 TeamDelete "
            "解散当前团队。\n</system-reminder>");
}

TEST_F(TeamLeadClosing, RoundFlagsCountOnlyCompletedNonErrorResults) {
  struct Case {
    const char* name;
    std::string tool;
    bool error;
    std::string output;
    bool dissolved, spawned, hidden;
  };
  // A flag needs the right tool, a result that is not an error, and for the two status flags a
  // JSON output with the matching status. The bare word "teammate_spawned" is not JSON and sets
  // nothing; a hidden status from Read is ignored.
  const std::vector<Case> cases = {
      {"team delete", "TeamDelete", false, "ok", true, false, false},
      {"team delete refused", "TeamDelete", true, "no team", false, false, false},
      {"spawned", "Agent", false, R"({"status":"teammate_spawned","name":"A"})", false, true, false},
      {"spawned inside an error", "Agent", true, R"({"status":"teammate_spawned"})", false, false, false},
      {"agent output not json", "Agent", false, "teammate_spawned", false, false, false},
      {"hidden output", "TaskOutput", false, R"({"status":"teammate_output_hidden"})", false, false, true},
      {"hidden status on another tool", "Read", false, R"({"status":"teammate_output_hidden"})", false, false,
       false},
  };
  for (const auto& c : cases) {
    const TeamRoundFlags f = team_round_flag(c.tool, c.error, c.output);
    EXPECT_EQ(f.team_dissolved, c.dissolved) << c.name;
    EXPECT_EQ(f.teammate_spawned, c.spawned) << c.name;
    EXPECT_EQ(f.teammate_output_hidden, c.hidden) << c.name;
  }
}

TEST_F(TeamLeadClosing, FirstRuleDecides) {
  const std::string full = report(500);
  const json roster3 = user("# 团队成员\n[name=\"A\"] [name=\"B\"] [name=\"C\"]");
  const json a = agent_result(R"({"status":"teammate_spawned","name":"A"})");
  const json b = agent_result(R"({"status":"teammate_spawned","name":"B"})");
  const json c = agent_result(R"({"status":"teammate_spawned","name":"C"})");
  using K = TeamClosing::Kind;
  struct Case {
    const char* name;
    // The brace lists below fill this in the order dissolved, spawned, hidden.
    TeamRoundFlags flags;
    bool lead;
    std::vector<json> messages;
    std::string turn_text, answer_text;
    K kind;
    std::string answer;
  };
  // The case with all three flags set shows the precedence: dissolution is judged first, and a
  // lead without a report is told to write one instead of ending. When the report was written, a
  // fixed text closes the turn if answer_text is empty, otherwise the answer itself is kept.
  // Spawning ends a lead turn only when the roster is complete: three of three ends it, two of
  // three does not.
  const std::vector<Case> cases = {
      {"non-lead dissolve without text",
       {true, false, false},
       false,
       {},
       "",
       "",
       K::End,
       std::string(kTeamDissolvedNothingDelivered)},
      {"lead dissolve with report in step",
       {true, false, false},
       true,
       {},
       full,
       "",
       K::End,
       std::string(kTeamDissolved)},
      {"lead dissolve with report as answer", {true, false, false}, true, {}, full, full, K::End, full},
      {"lead dissolve without report", {true, true, true}, true, {}, "短", "", K::Remind, ""},
      {"third of three spawned",
       {false, true, false},
       true,
       {roster3, a, b, c},
       "",
       "",
       K::End,
       std::string(kExpertsEntered)},
      {"second of three spawned", {false, true, false}, true, {roster3, a, b}, "", "", K::None, ""},
      {"all spawned but not a lead turn",
       {false, true, false},
       false,
       {roster3, a, b, c},
       "",
       "",
       K::None,
       ""},
      {"hidden output in any turn",
       {false, false, true},
       false,
       {},
       "",
       "",
       K::End,
       std::string(kTeammateOutputHidden)},
  };
  for (const auto& cs : cases) {
    const TeamClosing d = decide_team_closing(cs.flags, cs.lead, cs.messages, cs.turn_text, cs.answer_text);
    EXPECT_EQ(d.kind, cs.kind) << cs.name;
    EXPECT_EQ(d.answer, cs.answer) << cs.name;
    // On Remind the answer is empty and the reminder carries the text, so it must exist before it
    // is dereferenced.
    if (cs.kind == K::Remind) {
      ASSERT_TRUE(d.reminder) << cs.name;
      EXPECT_EQ((*d.reminder)["content"], kWriteReportReminder);
    }
  }
}

TEST_F(TeamLeadGuards, ToolCallsJson) {
  // Arguments pass through as they are, whether object or plain string. The expected text has its
  // keys in alphabetical order because nlohmann::json sorts object keys by default.
  const json j =
      tool_calls_json({llm::ToolCall{"c1", "Agent", json{{"x", 1}}}, llm::ToolCall{"c2", "Bash", "raw"}});
  EXPECT_EQ(
      j.dump(),
      R"([{"arguments":{"x":1},"id":"c1","name":"Agent"},{"arguments":"raw","id":"c2","name":"Bash"}])");
}

TEST_F(TeamLeadGuards, LeadTurnKeepsOnlyTeamToolsAndRemindsOfTheInterception) {
  int reads = 0, sends = 0;
  auto read = add_tool("Read", tools::tool_result_ok("Read", "x", json{}));
  read->on_call = [&reads] { ++reads; };
  auto send = add_tool("SendMessage", tools::tool_result_ok("SendMessage", "sent", json{}));
  send->on_call = [&sends] { ++sends; };
  // The first step mixes a forbidden call, an allowed one and a line of chatter; the second ends
  // the turn. What the guard did to the first step is then visible in the messages of the second
  // request.
  host_->steps = {
      testing::tool_step({call("r1", "Read"), call("s1", "SendMessage")}, "Let me read first\n请回复"),
      testing::answer_step("好的")};
  auto result = run(lead_request({user("必须全程使用中文\n# 团队成员\n[name=\"A\"]")}));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(sends, 1);
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& m = requests[1].messages;
  // m.size() stands for "not found". Once assistant is known to be a real index, reminder <
  // assistant also proves that the reminder was found.
  std::size_t reminder = m.size(), assistant = m.size();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // dump() makes the search work whether content is a string or a structure, and by default it
    // leaves the Chinese text unescaped.
    if (m[i].value("content", json()).dump().find("不应使用的工具") != std::string::npos) reminder = i;
    if (m[i].value("role", "") == "assistant" && m[i].contains("toolCalls")) assistant = i;
  }
  ASSERT_LT(assistant, m.size());
  EXPECT_LT(reminder, assistant);
  // The stored assistant message must hold the cleaned text and the surviving call, not what the
  // model first sent.
  EXPECT_EQ(m[assistant]["content"], "请回复");
  ASSERT_EQ(m[assistant]["toolCalls"].size(), 1u);
  EXPECT_EQ(m[assistant]["toolCalls"][0]["name"], "SendMessage");
}

TEST_F(TeamLeadGuards, PrematureReportBecomesTheWaitingNoticeAndEndsTheTurn) {
  const std::string block =
      "<peer-messages>\n  <peer-message from=\"B\" "
      "variant=\"text\">我的意见</peer-message>\n</peer-messages>";
  // The "never" step is there to be left unused: the notice replaces the early report and ends the
  // turn, so the host sees a single request.
  host_->steps = {testing::answer_step("最终报告：大家都同意"), testing::answer_step("never")};
  auto result = run(lead_request(
      {user("必须全程使用中文\n# 团队成员\n[name=\"赵\"] [name=\"A\"] [name=\"B\"]"), user(block)}));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "仍在等待 A、赵 的发言。本轮先暂停，避免在真实专家回复前生成模拟内容。");
  EXPECT_EQ(host_->requests().size(), 1u);
}

TEST_F(TeamLeadGuards, WithoutATeamNothingIsGuarded) {
  host_->steps = {testing::answer_step("Let me think\n最终报告")};
  // The history alone would qualify as a lead's, but request("go") is sent without setting a team
  // name, so chatter and the early report come through unchanged.
  host_->history = {user("必须全程使用中文\n# 团队成员\n[name=\"A\"]")};
  auto result = run(request("go"));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "Let me think\n最终报告");
}

TEST_F(TeamLeadClosing, SuccessfulTeamDeleteEndsANonLeadTurn) {
  add_tool("TeamDelete", tools::tool_result_ok("TeamDelete", "deleted", json{}));
  // No step before the deletion wrote any text, so the turn closes with the fixed
  // nothing-delivered message and the second step is not requested.
  host_->steps = {testing::tool_step({call("d1", "TeamDelete")}), testing::answer_step("never")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, kTeamDissolvedNothingDelivered);
  EXPECT_EQ(host_->requests().size(), 1u);
}

TEST_F(TeamLeadClosing, RefusedTeamDeleteChangesNothing) {
  tools::ToolResult refused = tools::tool_result_ok("TeamDelete", "no team", json{});
  // Only this flag separates the result from a successful deletion. With it set the round does not
  // close the turn, and the next step's "ok" becomes the final text.
  refused.is_error = true;
  add_tool("TeamDelete", refused);
  host_->steps = {testing::tool_step({call("d1", "TeamDelete")}), testing::answer_step("ok")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "ok");
}

}  // namespace
}  // namespace tarvo::runtime::chat
