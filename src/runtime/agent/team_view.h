#pragma once
// The team panel of a conversation, rebuilt from files on every request: the lead conversation's
// messages, and per team folder its config.json, its chat log and which transcripts exist. It never
// consults the live registry and never writes. Blocking: callers run it on a blocking worker.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/agent/team_events.h"

namespace tarvo::runtime::agent {

struct TeamViewMember {
  std::string agent_id;
  std::string agent_name;
  std::string spawned_at;
  bool is_async = false;
  bool has_transcript = false;
};

struct TeamView {
  std::string team_id;  // conversation id + "#" + team name
  std::optional<std::string> team_name;
  std::string created_at;
  std::optional<std::string> deleted_at;
  std::vector<TeamViewMember> members;
  std::vector<TeamViewEvent> events;
};

struct ConversationTeamView {
  std::string conversation_id;
  std::vector<TeamView> teams;
};

nlohmann::ordered_json team_view_json(const ConversationTeamView& view);

// The conversation's messages in the order the store gives them, each in its client JSON form.
Result<std::vector<nlohmann::json>> load_conversation_messages_json(const std::filesystem::path& store_root,
                                                                    const std::string& conversation_id);

// Fails only when the messages cannot be loaded; a bad team is logged or passed over, never fatal.
Result<ConversationTeamView> build_team_view(const std::filesystem::path& store_root,
                                             const std::string& conversation_id);

// The one distinct non-blank suffix among the members whose identifier is "expert-team-<suffix>", else none.
std::optional<std::string> expert_team_id_from_team_view(const std::vector<TeamViewMember>& members);
// The same over every team of a conversation: its members, and the teams named "expert-team-<suffix>" (a
// team created for one expert team carries its id in its name).
std::optional<std::string> expert_team_id_from_team_views(const std::vector<TeamView>& teams);

}  // namespace tarvo::runtime::agent
