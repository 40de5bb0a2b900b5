/*
 * Keeps the lead of an expert team from dissolving it early or reporting before its experts have
 * spoken. guard_lead_tool_step cleans a step's text and tool calls; guard_lead_answer and
 * lead_answer_reminder deal with a text answer; team_round_flag reads a tool's result, and
 * decide_team_closing turns such flags into an end or a reminder. The decisions rest largely on
 * two tests, is_substantive_final_report for the text and pending_expert_names for the messages.
 * No state is kept between calls, so the messages passed in must already hold the results to be
 * judged.
 */
#include "runtime/chat/team_lead_guards.h"

#include <algorithm>
#include <array>

#include "common/unicode.h"
#include "runtime/chat/team_lead_views.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

// One marker anywhere in the text is enough. This list also decides in waiting_for_experts_text
// whether a text claims to be a report.
constexpr std::array<std::string_view, 13> kFinalReportMarkers = {
    "最终报告", "最终总结",   "最终决策",   "总结报告", "圆桌讨论总结", "完整报告", "形成最终",
    "最终裁决", "主持人裁决", "辩论团终局", "最终结论", "以下是完整",   "共识"};
// These count towards a substantive report but do not trigger the waiting text.
constexpr std::array<std::string_view, 5> kFinalAdviceMarkers = {"最终建议", "决策建议", "组合策略",
                                                                 "执行方案", "落地方案"};
constexpr std::array<std::string_view, 2> kChineseChatter = {"消息格式需要调整", "重新发送"};
// Entries must be lower case, as they are compared with a lowered line. A trailing space is part
// of the match: "Let me check" is chatter, but a line holding just "Let me" is kept, because
// trimming removes its end.
constexpr std::array<std::string_view, 15> kEnglishChatter = {"let me ",
                                                              "i've ",
                                                              "i have ",
                                                              "i need ",
                                                              "i will ",
                                                              "i keep ",
                                                              "i haven't ",
                                                              "i still ",
                                                              "now waiting",
                                                              "waiting for",
                                                              "haven't received",
                                                              "all four",
                                                              "fix the message format",
                                                              "unavailable",
                                                              "retry"};
constexpr std::array<std::string_view, 7> kWaitingWords = {"等待", "继续等", "继续静待", "只差",
                                                           "稍候", "未收到", "还没收到"};

bool dissolves_team(const llm::ToolCall& call) {
  return tools::tool_has(call.name, &tools::ToolDescriptor::dissolves_team);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(text, m); });
}

// True only when a call was really removed; the guards rely on this to choose a reminder.
bool remove_team_delete(std::vector<llm::ToolCall>& calls) {
  const auto before = calls.size();
  std::erase_if(calls, dissolves_team);
  return calls.size() != before;
}

json three_line_reminder(std::string_view middle) {
  std::string content = "<system-reminder>\n";
  content += middle;
  content += "\n</system-reminder>";
  return meta_reminder(std::move(content));
}

// Only results of the agent tool are searched, so the same words quoted in an ordinary message do
// not count as a refusal.
bool has_agent_refusal(const std::vector<json>& messages) {
  for (const auto& message : messages) {
    if (!is_agent_tool_result(message)) continue;
    const std::string* text = message_text(message);
    if (text && contains(*text, "max teammate limit reached")) return true;
  }
  return false;
}

}  // namespace

// Length is counted in Unicode scalars after trimming, not in bytes: 500 Chinese characters (1500
// bytes in UTF-8) pass, 499 fail whatever markers they hold.
bool is_substantive_final_report(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (unicode::scalar_count(trimmed) < 500) return false;
  return contains_any(trimmed, kFinalReportMarkers) || contains_any(trimmed, kFinalAdviceMarkers);
}

bool is_lead_report_line(std::string_view line) {
  const std::string_view trimmed = unicode::trim(line);
  // Blank lines count as report lines, so paragraph breaks survive the filter.
  if (trimmed.empty()) return true;
  if (contains_any(line, kChineseChatter)) return false;
  return !contains_any(std::string_view(unicode::ascii_lower(trimmed)), kEnglishChatter);
}

// Outside a lead turn the text comes back untouched, not even trimmed. In one, "Let me
// check\r\n\r\n# 报告\r\nok" loses its first line, has its line ends turned into "\n" and its edges
// trimmed, and gives "# 报告\nok".
std::string strip_lead_progress_chatter(const std::vector<json>& messages, std::string_view text) {
  if (!is_team_lead_turn(messages)) return std::string(text);
  std::string kept;
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping past the newline means a final "\n" adds no extra empty line; without a newline,
    // pos reaches the end and stops the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_lead_report_line(line)) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return std::string(unicode::trim(kept));
}

void retain_lead_tools(std::vector<llm::ToolCall>& calls) {
  std::erase_if(calls, [](const llm::ToolCall& c) {
    return !tools::tool_has(c.name, &tools::ToolDescriptor::director_tool);
  });
}

// Each text must pass on its own, since lengths are not added up: 300 characters in the step and
// 300 in the turn do not make a report.
bool block_team_delete_before_report(std::vector<llm::ToolCall>& calls, std::string_view step_text,
                                     std::string_view turn_text) {
  if (is_substantive_final_report(step_text) || is_substantive_final_report(turn_text)) return false;
  return remove_team_delete(calls);
}

bool block_team_delete_while_pending(std::vector<llm::ToolCall>& calls, const std::vector<json>& messages) {
  // Without a dissolving call there is nothing to block, so the messages need not be searched.
  if (std::none_of(calls.begin(), calls.end(), dissolves_team)) return false;
  if (pending_expert_names(messages).empty()) return false;
  return remove_team_delete(calls);
}

// The isMeta mark sets this message apart from what the user typed;
// select_prompt_optimization_messages, for one, leaves such messages out.
json meta_reminder(std::string content) {
  return json{{"content", std::move(content)}, {"isMeta", true}, {"role", "user"}};
}

// The sentence names what was blocked; the advice after it is the same for every interception.
json lead_interception_reminder(std::string_view sentence) {
  std::string middle(sentence);
  middle +=
      " 请基于已收到的真实 peer-messages 继续推进：如果还有成员没发言，就只等待或最多用 SendMessage "
      "提醒一次；如果所有声明成员都已发言，必须先直接输出中文最终决策建议正文，再调用 TeamDelete。不要使用 "
      "TaskOutput/Task 系列工具，不要只说“正在整理”。";
  return three_line_reminder(middle);
}

std::optional<std::string> waiting_for_experts_text(const std::vector<json>& messages,
                                                    std::string_view text) {
  // No minimum length applies here: a short text with one report marker is enough while experts
  // are pending.
  if (!contains_any(text, kFinalReportMarkers)) return std::nullopt;
  const std::vector<std::string> pending = pending_expert_names(messages);
  if (pending.empty()) return std::nullopt;
  std::string out = "仍在等待 ";
  // With A and B pending the names are joined as "A、B".
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) out += "、";
    out += pending[i];
  }
  out += " 的发言。本轮先暂停，避免在真实专家回复前生成模拟内容。";
  return out;
}

bool team_ready_to_dissolve(const std::vector<json>& messages, std::string_view answer) {
  // The first test is needed because a team with no declared experts could also have none pending,
  // and would otherwise pass as finished.
  return !collect_declared_experts(messages).empty() && pending_expert_names(messages).empty() &&
         is_substantive_final_report(answer);
}

// Detects a lead that waits for experts who were refused. It takes a refusal in the messages, at
// least one teammate that was created, nobody still pending, and an answer that speaks of waiting.
bool teammate_limit_stall(const std::vector<json>& messages, std::string_view answer) {
  if (messages.empty() || !has_lead_host_prompt(messages)) return false;
  if (!has_agent_refusal(messages)) return false;
  if (collect_spawned_teammates(messages).empty()) return false;
  if (!pending_expert_names(messages).empty()) return false;
  const std::string_view trimmed = unicode::trim(answer);
  // A full report may contain a waiting word in passing, so it is ruled out before the words are
  // searched.
  if (trimmed.empty() || is_substantive_final_report(trimmed)) return false;
  return contains_any(trimmed, kWaitingWords);
}

json dissolve_team_reminder() {
  return three_line_reminder(
      "你已经输出了实质最终报告，且所有声明专家都已发言。现在不要再补充正文，不要再发送专家消息；请只调用 "
      "TeamDelete "
      "解散当前团队，完成本轮专家团收口。");
}

json teammate_limit_reminder() {
  return three_line_reminder(
      "有专家因本地 4 "
      "人上限创建失败；不要继续等待未成功创建的专家。已成功创建的专家都已经发言，请基于现有真实 "
      "peer-messages 直接输出中文最终报告正文，然后调用 TeamDelete 解散当前团队。");
}

json tool_calls_json(const std::vector<llm::ToolCall>& calls) {
  json out = json::array();
  for (const auto& call : calls)
    out.push_back(json{{"arguments", call.arguments}, {"id", call.id}, {"name", call.name}});
  return out;
}

// Only the chatter filter checks for a lead turn; the tool filter applies to whatever calls are
// given, so the caller must already know that this is a lead's step.
LeadStepGuard guard_lead_tool_step(const std::vector<json>& messages, std::string step_text,
                                   std::vector<llm::ToolCall> calls, std::string_view turn_text) {
  LeadStepGuard out;
  // Stripped first, so that progress chatter can't help the step's text reach the report length.
  out.text = strip_lead_progress_chatter(messages, step_text);
  const std::size_t before = calls.size();
  retain_lead_tools(calls);
  // Must be taken before the next two guards, which also shrink the list; later the size would no
  // longer tell which filter removed a call.
  const bool disallowed = calls.size() != before;
  const bool before_report = block_team_delete_before_report(calls, out.text, turn_text);
  // Looks at what the previous guard left. If that one removed the dissolving calls, none is found
  // here and the result is false, so the two flags are never both true.
  const bool pending = block_team_delete_while_pending(calls, messages);
  // One reminder per step, with an early dissolve ahead of a disallowed tool: if both were
  // removed, only the dissolve is mentioned.
  if (before_report)
    out.reminder = lead_interception_reminder("你刚才准备在输出实质最终报告前调用 TeamDelete，已被拦截。");
  else if (pending)
    out.reminder = lead_interception_reminder("你刚才准备在仍有专家未发言时调用 TeamDelete，已被拦截。");
  else if (disallowed)
    out.reminder = lead_interception_reminder("你刚才准备调用专家团 Lead 不应使用的工具，已被拦截。");
  out.calls = std::move(calls);
  return out;
}

std::string guard_lead_answer(const std::vector<json>& messages, std::string_view answer) {
  std::string text = strip_lead_progress_chatter(messages, answer);
  // Tests the stripped text, so a marker in a dropped line has no effect. The notice replaces the
  // whole answer.
  if (auto waiting = waiting_for_experts_text(messages, text)) return std::move(*waiting);
  return text;
}

// At most one case can hold, since the first needs a substantive report and the second rejects
// one.
std::optional<json> lead_answer_reminder(const std::vector<json>& messages, std::string_view answer) {
  if (team_ready_to_dissolve(messages, answer)) return dissolve_team_reminder();
  if (teammate_limit_stall(messages, answer)) return teammate_limit_reminder();
  return std::nullopt;
}

TeamRoundFlags team_round_flag(std::string_view tool_name, bool is_error, std::string_view output) {
  TeamRoundFlags flags;
  // A failed call sets no flag, so a failed dissolve can't close the turn.
  if (is_error) return flags;
  if (tools::tool_has(tool_name, &tools::ToolDescriptor::dissolves_team)) {
    flags.team_dissolved = true;
    return flags;
  }
  const bool agent = tools::tool_has(tool_name, &tools::ToolDescriptor::launches_agents);
  const bool task_output = tools::tool_has(tool_name, &tools::ToolDescriptor::reads_task_output);
  if (!agent && !task_output) return flags;
  // With exceptions off, bad JSON gives a discarded value, which is not an object; plain-text
  // output therefore ends at the next test.
  const json parsed = json::parse(output, nullptr, false);
  if (!parsed.is_object()) return flags;
  const auto status = parsed.find("status");
  if (status == parsed.end() || !status->is_string()) return flags;
  // The status counts only from the matching kind of tool: "teammate_spawned" in a task-output
  // result sets nothing.
  if (agent && *status == "teammate_spawned") flags.teammate_spawned = true;
  if (task_output && *status == "teammate_output_hidden") flags.teammate_output_hidden = true;
  return flags;
}

// The flags are taken in order of weight: a dissolved team, then all experts spawned, then hidden
// output. When several are set, the first branch that applies decides.
TeamClosing decide_team_closing(const TeamRoundFlags& flags, bool lead_turn,
                                const std::vector<json>& messages, std::string_view turn_text,
                                std::string_view answer_text) {
  TeamClosing out;
  if (flags.team_dissolved) {
    // The report may come from any point of the turn, so turn_text is tested here and not just the
    // last answer.
    if (lead_turn && !is_substantive_final_report(turn_text)) {
      out.kind = TeamClosing::Kind::Remind;
      out.reminder = meta_reminder(std::string(kWriteReportReminder));
      return out;
    }
    out.kind = TeamClosing::Kind::End;
    // The last answer is kept only if it is itself the report; otherwise a fixed text stands in. A
    // lead turn gets here only with a report in turn_text, so the nothing-delivered text is left
    // to other turns.
    if (is_substantive_final_report(answer_text))
      out.answer = std::string(answer_text);
    else if (!unicode::trim(turn_text).empty())
      out.answer = std::string(kTeamDissolved);
    else
      out.answer = std::string(kTeamDissolvedNothingDelivered);
    return out;
  }
  // One spawned teammate is not enough: the turn goes on until every declared expert has been
  // spawned.
  if (lead_turn && flags.teammate_spawned && all_declared_experts_spawned(messages)) {
    out.kind = TeamClosing::Kind::End;
    out.answer = std::string(kExpertsEntered);
    return out;
  }
  // Unlike the branch above, this one also ends turns that are not a lead's.
  if (flags.teammate_output_hidden) {
    out.kind = TeamClosing::Kind::End;
    out.answer = std::string(kTeammateOutputHidden);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
