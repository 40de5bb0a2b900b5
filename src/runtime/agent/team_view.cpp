/*
 * Builds the team view of a conversation and its JSON form. build_team_view draws events from the
 * stored messages, then makes a view for each team folder whose config can be read, joining
 * message events, stops and the chat log. Teams without such a view that were created in the
 * messages are rebuilt from events alone by message_team. The teams are then sorted by creation
 * time. Two helpers at the end derive a single expert team id from agent ids and team names.
 */
#include "runtime/agent/team_view.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "common/time_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/agent/team_config.h"
#include "runtime/agent/team_paths.h"
#include "storage/file_store/client_json.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::agent {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::runtime::agent::team_view";

// None means the file could not be opened or read. An empty file gives empty text, since inserting
// an empty stream buffer sets the fail state on `buffer`, not on `in`.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Times are compared as text, so an empty one comes first. The sort must be stable: events with
// equal times keep the order in which they were gathered.
void sort_by_ts(std::vector<TeamViewEvent>& events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const TeamViewEvent& a, const TeamViewEvent& b) { return a.ts < b.ts; });
}

// Tells whether an agent id from the config can be a single file name: `a1` passes, `x/y` does
// not, as the slash would lead the transcript path into another folder.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<TeamViewEvent> chat_events(const fs::path& path) {
  std::vector<TeamViewEvent> out;
  auto text = read_file(path);
  // The check covers the whole file, so one invalid byte leaves the team without chat events.
  if (!text || !unicode::is_valid_utf8(*text)) return out;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline needs this case: npos + 1 wraps to 0, so substr would give
    // back the same text and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto event = parse_team_chat_line(line)) out.push_back(std::move(*event));
  }
  return out;
}

// None when the config cannot be read or parsed; the caller may then still show the team from its
// message events.
std::optional<TeamView> folder_team(const fs::path& conversation_dir, const std::string& conversation_id,
                                    const std::string& name, const TeamMessageEvents& message_events) {
  TeamPaths paths{conversation_dir, name};
  const fs::path config_path = paths.team_config_path();
  auto bytes = read_file(config_path);
  if (!bytes) return std::nullopt;
  auto snapshot = deserialize_TeamSnapshot(*bytes);
  if (!snapshot) {
    TLOG_WARN(kTarget, "[team_view] failed to parse {}: {}", config_path.string(),
              snapshot.error().message());
    return std::nullopt;
  }
  TeamView view;
  view.team_id = conversation_id + "#" + name;
  view.team_name = name;
  view.created_at = format_rfc3339(snapshot->created_at.value);
  if (snapshot->deleted_at) view.deleted_at = format_rfc3339(snapshot->deleted_at->value);

  std::vector<const MemberSnapshot*> members{&snapshot->lead};
  for (const auto& mate : snapshot->teammates) members.push_back(&mate);
  std::error_code ec;
  for (const MemberSnapshot* m : members) {
    TeamViewMember member;
    member.agent_id = m->agent_id;
    member.agent_name = m->name;
    member.spawned_at = format_rfc3339(m->created_at.value);
    // The name test runs first, so the disk is not asked about an id that is no plain name. With
    // `ec` passed, a failed lookup counts as no transcript instead of throwing.
    member.has_transcript =
        is_plain_name(m->agent_id) && fs::exists(paths.teammate_transcript_path(m->agent_id), ec);
    view.members.push_back(std::move(member));
  }

  if (auto it = message_events.by_team.find(name); it != message_events.by_team.end())
    view.events = it->second;
  std::set<std::string> seen_names;
  for (const auto& member : view.members) {
    // Stops are stored by agent name, so two members who share the name `bob` would both bring in
    // the same stops; the set lets only the first do it.
    if (!seen_names.insert(member.agent_name).second) continue;
    auto stops = message_events.stops_by_agent_name.find(member.agent_name);
    if (stops == message_events.stops_by_agent_name.end()) continue;
    view.events.insert(view.events.end(), stops->second.begin(), stops->second.end());
  }
  auto chat = chat_events(paths.team_chat_jsonl());
  view.events.insert(view.events.end(), std::make_move_iterator(chat.begin()),
                     std::make_move_iterator(chat.end()));
  sort_by_ts(view.events);
  return view;
}

TeamView message_team(const std::string& conversation_id, const std::string& name,
                      std::vector<TeamViewEvent> events) {
  // The loops below rely on this order: the first team_create gives the creation time, the last
  // team_delete the deletion time, and the first spawn of an agent id its member entry. Deletes at
  // `3` and `7` yield `7`.
  sort_by_ts(events);
  TeamView view;
  view.team_id = conversation_id + "#" + name;
  view.team_name = name;
  for (const auto& event : events) {
    if (event.kind == "team_create") {
      view.created_at = event.ts;
      break;
    }
  }
  for (const auto& event : events) {
    if (event.kind == "team_delete") view.deleted_at = event.ts;
  }
  view.members.push_back(TeamViewMember{"team-lead", "team-lead", view.created_at, false, false});
  std::set<std::string> spawned;
  for (const auto& event : events) {
    if (event.kind != "agent_spawn" || !spawned.insert(event.agent_id).second) continue;
    view.members.push_back(TeamViewMember{event.agent_id, event.agent_name, event.ts, false, false});
  }
  view.events = std::move(events);
  return view;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json team_view_json(const ConversationTeamView& view) {
  nlohmann::ordered_json teams = nlohmann::ordered_json::array();
  for (const auto& team : view.teams) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const auto& m : team.members) {
      // Each inner pair starts with a string, so nlohmann builds an object from the list and not
      // an array of arrays.
      members.push_back({{"agentId", m.agent_id},
                         {"agentName", m.agent_name},
                         {"spawnedAt", m.spawned_at},
                         {"isAsync", m.is_async},
                         {"hasTranscript", m.has_transcript}});
    }
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& e : team.events) events.push_back(team_view_event_json(e));
    nlohmann::ordered_json t;
    t["teamId"] = team.team_id;
    t["teamName"] = optional_text(team.team_name);
    t["createdAt"] = team.created_at;
    t["deletedAt"] = optional_text(team.deleted_at);
    t["members"] = std::move(members);
    t["events"] = std::move(events);
    teams.push_back(std::move(t));
  }
  nlohmann::ordered_json out;
  out["conversationId"] = view.conversation_id;
  out["teams"] = std::move(teams);
  return out;
}

Result<std::vector<nlohmann::json>> load_conversation_messages_json(const std::filesystem::path& store_root,
                                                                    const std::string& conversation_id) {
  auto messages = storage::file_store::load_conversation_messages(store_root, conversation_id);
  if (!messages) return fail(messages.error());
  return storage::file_store::message_to_client_json(std::move(*messages));
}

Result<ConversationTeamView> build_team_view(const std::filesystem::path& store_root,
                                             const std::string& conversation_id) {
  auto stored = storage::file_store::load_conversation_messages(store_root, conversation_id);
  if (!stored) return fail(stored.error());
  // Only tool results and assistant messages that call tools carry team events; the client form of the
  // rest (most of a long conversation) would be built only to be skipped.
  std::erase_if(*stored, [](const storage::file_store::StoredMessage& m) {
    // `tool_calls`, when set, decides alone, even if empty; otherwise the calls may sit in the
    // content under `toolCalls`. erase_if keeps the order of what stays, which the event walk
    // depends on.
    if (m.role == "tool") return false;
    if (m.role != "assistant") return true;
    if (m.tool_calls) return m.tool_calls->empty();
    return !m.content.is_object() || !m.content.contains("toolCalls");
  });
  const auto messages = storage::file_store::message_to_client_json(std::move(*stored));
  TeamMessageEvents message_events = extract_team_message_events(messages);

  ConversationTeamView result;
  result.conversation_id = conversation_id;
  const fs::path conversation_dir = store_root / "conversations" / conversation_id;
  std::set<std::string> folder_names;
  std::error_code ec;
  fs::directory_iterator it(conversation_dir / "teams", ec);
  // A missing `teams` folder sets `ec` and leaves just the message teams, whereas messages that
  // cannot be loaded have already failed the whole view.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || type_ec) continue;
      std::string name = it->path().filename().string();
      if (!unicode::is_valid_utf8(name)) continue;
      // One bad team never hides another: anything it throws is that team's loss alone.
      try {
        if (auto view = folder_team(conversation_dir, conversation_id, name, message_events)) {
          // The name is recorded once the view exists, so a folder whose config failed does not
          // block the fallback from messages below.
          folder_names.insert(name);
          result.teams.push_back(std::move(*view));
        }
      } catch (const std::exception& e) {
        TLOG_WARN(kTarget, "[team_view] team {} skipped: {}", name, e.what());
      }
    }
  }

  for (const auto& [name, events] : message_events.by_team) {
    if (folder_names.contains(name)) continue;
    // Spawns or deletes alone do not make a team, so deletes filed under the empty name add none
    // by themselves.
    bool created = std::any_of(events.begin(), events.end(),
                               [](const TeamViewEvent& e) { return e.kind == "team_create"; });
    if (created) result.teams.push_back(message_team(conversation_id, name, events));
  }

  std::stable_sort(result.teams.begin(), result.teams.end(),
                   [](const TeamView& a, const TeamView& b) { return a.created_at < b.created_at; });
  return result;
}

namespace {

// `expert-team-42` adds `42`. A blank remainder is refused, but a kept one is stored untrimmed.
// The set merges repeats, which lets the callers count distinct ids.
void collect_expert_team_id(std::string_view identifier, std::set<std::string>& found) {
  constexpr std::string_view kPrefix = "expert-team-";
  if (!identifier.starts_with(kPrefix)) return;
  std::string rest(identifier.substr(kPrefix.size()));
  if (unicode::trim(rest).empty()) return;
  found.insert(std::move(rest));
}

}  // namespace

std::optional<std::string> expert_team_id_from_team_view(const std::vector<TeamViewMember>& members) {
  std::set<std::string> found;
  for (const auto& member : members) collect_expert_team_id(member.agent_id, found);
  // No id and conflicting ids both give none: members carrying 7 and 7 yield 7, while 7 and 8
  // yield none.
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

std::optional<std::string> expert_team_id_from_team_views(const std::vector<TeamView>& teams) {
  std::set<std::string> found;
  // Team names count along with member ids, and all teams share one set, so two teams with
  // different ids cancel each other out.
  for (const auto& team : teams) {
    if (team.team_name) collect_expert_team_id(*team.team_name, found);
    for (const auto& member : team.members) collect_expert_team_id(member.agent_id, found);
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

}  // namespace tarvo::runtime::agent
