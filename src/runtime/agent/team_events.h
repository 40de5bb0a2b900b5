#pragma once
// The time line of a team, derived from what is already stored: the team tools' calls and results in the
// lead conversation's messages, and the lines of the team's chat log. Reads only; never fails.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::agent {

struct TeamViewEvent {
  std::string kind;  // "team_create", "team_delete", "agent_spawn", "agent_stop", "send_message"
  std::string ts;
  std::optional<std::string> team_name;  // team_create
  std::string agent_id;                  // agent_spawn
  std::string agent_name;                // agent_spawn, agent_stop
  std::string from, to, text;            // send_message, with the members below
  bool is_error = false;
  std::string tool_call_id;
  std::string variant;
  std::optional<bool> approve;
  std::optional<std::string> reason, feedback;

  bool operator==(const TeamViewEvent&) const = default;
};

// The event as the team panel receives it: `kind`, `ts`, then the kind's own members.
nlohmann::ordered_json team_view_event_json(const TeamViewEvent& event);

struct TeamMessageEvents {
  std::map<std::string, std::vector<TeamViewEvent>> by_team;
  std::map<std::string, std::vector<TeamViewEvent>> stops_by_agent_name;
};

// One walk over the conversation's messages in their client JSON form, in order.
TeamMessageEvents extract_team_message_events(const std::vector<nlohmann::json>& messages);

// One line of "team-chat.jsonl" as a "send_message" event, or none for a line to drop.
std::optional<TeamViewEvent> parse_team_chat_line(std::string_view line);

}  // namespace tarvo::runtime::agent
