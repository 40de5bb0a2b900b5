#pragma once
// The steering of an expert-team lead inside a turn: progress chatter stripped from its text, tool calls a
// lead may not make intercepted, a premature report replaced by a waiting notice, reminders to dissolve the
// team, and the decision after a tool round whether a team result ends the turn. All pure over the turn's
// message list, so every decision follows the list as the turn appends to it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/model_request.h"

namespace tarvo::runtime::chat {

bool is_substantive_final_report(std::string_view text);
bool is_lead_report_line(std::string_view line);
std::string strip_lead_progress_chatter(const std::vector<nlohmann::json>& messages, std::string_view text);

// Keeps Agent, SendMessage, TeamCreate and TeamDelete, in their order.
void retain_lead_tools(std::vector<llm::ToolCall>& calls);
// Both remove every TeamDelete call when they hold; true when one was removed.
bool block_team_delete_before_report(std::vector<llm::ToolCall>& calls, std::string_view step_text,
                                     std::string_view turn_text);
bool block_team_delete_while_pending(std::vector<llm::ToolCall>& calls,
                                     const std::vector<nlohmann::json>& messages);

nlohmann::json meta_reminder(std::string content);
nlohmann::json lead_interception_reminder(std::string_view sentence);
std::optional<std::string> waiting_for_experts_text(const std::vector<nlohmann::json>& messages,
                                                    std::string_view text);
bool team_ready_to_dissolve(const std::vector<nlohmann::json>& messages, std::string_view answer);
bool teammate_limit_stall(const std::vector<nlohmann::json>& messages, std::string_view answer);
nlohmann::json dissolve_team_reminder();
nlohmann::json teammate_limit_reminder();
nlohmann::json tool_calls_json(const std::vector<llm::ToolCall>& calls);

// What the lead guards made of a step with tool calls.
struct LeadStepGuard {
  std::string text;                        // the guarded step text
  std::vector<llm::ToolCall> calls;        // the calls left
  std::optional<nlohmann::json> reminder;  // the interception reminder, when something was intercepted
  bool dropped() const { return calls.empty(); }
};
// The guards of a step with tool calls: the chatter stripped, the calls a lead may not make dropped, a
// TeamDelete held back before the report or while experts are pending, and the reminder that says so. The
// waiting notice (after the image guard) is separate.
LeadStepGuard guard_lead_tool_step(const std::vector<nlohmann::json>& messages, std::string step_text,
                                   std::vector<llm::ToolCall> calls, std::string_view turn_text);

// An answer without tool calls after the chatter filter and the waiting notice.
std::string guard_lead_answer(const std::vector<nlohmann::json>& messages, std::string_view answer);

// Which reminder follows a lead answer (after the bookkeeping), if any.
std::optional<nlohmann::json> lead_answer_reminder(const std::vector<nlohmann::json>& messages,
                                                   std::string_view answer);

// The team results of one tool round; only completed, non-error results count.
struct TeamRoundFlags {
  bool team_dissolved = false;
  bool teammate_spawned = false;
  bool teammate_output_hidden = false;
  TeamRoundFlags& operator|=(const TeamRoundFlags& other) {
    team_dissolved |= other.team_dissolved;
    teammate_spawned |= other.teammate_spawned;
    teammate_output_hidden |= other.teammate_output_hidden;
    return *this;
  }
};
// One completed call of a round: its tool name, whether its result is an error, and its output text.
TeamRoundFlags team_round_flag(std::string_view tool_name, bool is_error, std::string_view output);

inline constexpr std::string_view kWriteReportReminder =
    "<system-reminder>\n"
    "团队成员发言已经进入主对话，但你还没有输出实质性的最终报告。请基于已收到的真实 "
    "peer-messages，直接用中文输出最终决"
    "策建议正文；不要再调用工具，不要只说“正在整理”。\n"
    "</system-reminder>";
inline constexpr std::string_view kTeamDissolved = "团队已解散。";
inline constexpr std::string_view kTeamDissolvedNothingDelivered =
    "团队已解散，未收到可交付的专家回复。本轮已停止继续编排，避免生成不来自团队成员的模拟内容。";
inline constexpr std::string_view kExpertsEntered = "专家已入场，正在收集成员发言。";
inline constexpr std::string_view kTeammateOutputHidden =
    "专家发言会通过团队消息进入主对话。本轮已停止读取成员私有过程，继续等待真实专家消息。";

// What closes, or continues, a turn after a fully persisted tool round.
struct TeamClosing {
  enum class Kind { None, Remind, End };
  Kind kind = Kind::None;
  std::optional<nlohmann::json> reminder;  // Remind
  std::string answer;                      // End: the turn's answer text
};
TeamClosing decide_team_closing(const TeamRoundFlags& flags, bool lead_turn,
                                const std::vector<nlohmann::json>& messages, std::string_view turn_text,
                                std::string_view answer_text);

}  // namespace tarvo::runtime::chat
