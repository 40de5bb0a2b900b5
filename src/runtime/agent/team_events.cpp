/*
 * Turns stored conversation messages and chat log lines into team events.
 * extract_team_message_events feeds tool results and assistant tool calls to one Pass, which files
 * stops under the agent's name and its other events under a team name. The Pass carries team names
 * from one message to later ones, so messages must arrive in conversation order.
 * parse_team_chat_line stands apart and handles a single log line. Text that does not parse or
 * lacks a needed member yields no event instead of an error.
 */
#include "runtime/agent/team_events.h"

#include "common/unicode.h"

namespace tarvo::runtime::agent {
namespace {

using nlohmann::json;

// The pointer aims into `object`, so it is good only while that value lives unchanged. A failed
// parse with exceptions off gives a discarded value, which is no object and so ends here as null.
const std::string* string_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string string_or(const json& object, const char* key, std::string fallback) {
  const std::string* value = string_member(object, key);
  return value ? *value : std::move(fallback);
}

// The text between the first `open` and the `close` that follows it.
std::optional<std::string> between_markers(const std::string& text, std::string_view open,
                                           std::string_view close) {
  // For "Teammate `bob` cancelled" and the stop markers, `start` moves from 0 to 10, `end` is 13,
  // and the three characters between them are the name.
  auto start = text.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// A `name` inside an object `toolResult` settles the matter even when it is not a string: the
// answer is then empty and the outer `name` is not consulted.
std::string tool_name_of(const json& message) {
  auto result = message.find("toolResult");
  if (result != message.end() && result->is_object()) {
    auto name = result->find("name");
    if (name != result->end()) return name->is_string() ? name->get<std::string>() : std::string();
  }
  auto name = message.find("name");
  if (name != message.end()) return name->is_string() ? name->get<std::string>() : std::string();
  return {};
}

// Unlike the tool name, a `content` in `toolResult` that is not a string does not end the search:
// the message's own `content` object is tried next.
std::string result_text_of(const json& message) {
  auto result = message.find("toolResult");
  if (result != message.end() && result->is_object()) {
    if (const std::string* content = string_member(*result, "content")) return *content;
  }
  auto content = message.find("content");
  if (content != message.end() && content->is_object()) {
    auto text = content->find("text");
    if (text != content->end()) return text->is_string() ? text->get<std::string>() : std::string();
  }
  return {};
}

struct Pass {
  TeamMessageEvents out;
  // Set by a TeamCreate result; supplies the team for a later spawn result without a `team_name`.
  std::optional<std::string> last_created_team;
  // Set by a TeamCreate call; used up by a result that gives no name itself.
  std::optional<std::string> pending_team_name;

  void tool_message(const json& message, const std::string& ts) {
    const std::string tool = tool_name_of(message);
    if (tool == "Agent") {
      agent_result(result_text_of(message), ts);
    } else if (tool == "TeamCreate") {
      team_create_result(result_text_of(message), ts);
    } else if (tool == "TeammateStop") {
      auto name = between_markers(result_text_of(message), "Teammate `", "` cancelled");
      if (!name) return;
      TeamViewEvent event;
      event.kind = "agent_stop";
      event.ts = ts;
      event.agent_name = *name;
      out.stops_by_agent_name[*name].push_back(std::move(event));
    }
  }

  void agent_result(const std::string& text, const std::string& ts) {
    json value = json::parse(text, nullptr, false);
    const std::string* status = string_member(value, "status");
    if (!status || *status != "teammate_spawned") return;
    std::string agent_id = string_or(value, "agent_id", "");
    std::string agent_name = string_or(value, "name", "?");
    std::string team;
    // With `team_name` absent and `alpha` created last, the spawn is filed under `alpha`. A string
    // `team_name` wins even when empty, and the check below then drops the event.
    if (const std::string* named = string_member(value, "team_name")) {
      team = *named;
    } else if (last_created_team) {
      team = *last_created_team;
    }
    if (agent_id.empty() || team.empty()) return;
    TeamViewEvent event;
    event.kind = "agent_spawn";
    event.ts = ts;
    event.agent_id = std::move(agent_id);
    event.agent_name = std::move(agent_name);
    out.by_team[team].push_back(std::move(event));
  }

  void team_create_result(const std::string& text, const std::string& ts) {
    std::optional<std::string> name;
    json value = json::parse(text, nullptr, false);
    // The name is sought in the result's JSON, then in its prose, then in the call seen before it.
    // Taking the pending name also clears it, so it cannot serve a second result.
    if (const std::string* named = string_member(value, "team_name")) name = *named;
    if (!name) name = between_markers(text, "Team `", "` created");
    if (!name && pending_team_name) name = std::exchange(pending_team_name, std::nullopt);
    if (!name) return;
    last_created_team = *name;
    TeamViewEvent event;
    event.kind = "team_create";
    event.ts = ts;
    event.team_name = *name;
    out.by_team[*name].push_back(std::move(event));
  }

  void assistant_calls(const json& calls, const std::string& ts) {
    for (const json& call : calls) {
      const std::string* name = string_member(call, "name");
      if (!name) continue;
      if (*name != "TeamCreate" && *name != "TeamDelete") continue;
      const std::string* team = nullptr;
      auto arguments = call.find("arguments");
      if (arguments != call.end()) team = string_member(*arguments, "team_name");
      if (*name == "TeamCreate") {
        // A call without a team name resets the pending one, so a name left by an earlier call
        // cannot attach to this call's result.
        pending_team_name = team ? std::optional<std::string>(*team) : std::nullopt;
      } else {
        TeamViewEvent event;
        event.kind = "team_delete";
        event.ts = ts;
        // A delete is recorded from the call, not from its result; without a name it goes under
        // the empty key.
        out.by_team[team ? *team : std::string()].push_back(std::move(event));
      }
    }
  }
};

}  // namespace

// A team_delete carries just `kind` and `ts`. A team_create without a name gets a null `teamName`,
// while `approve`, `reason` and `feedback` are left out when unset.
nlohmann::ordered_json team_view_event_json(const TeamViewEvent& event) {
  nlohmann::ordered_json out;
  out["kind"] = event.kind;
  out["ts"] = event.ts;
  if (event.kind == "team_create") {
    out["teamName"] = event.team_name ? nlohmann::ordered_json(*event.team_name) : nlohmann::ordered_json();
  } else if (event.kind == "agent_spawn") {
    out["agentId"] = event.agent_id;
    out["agentName"] = event.agent_name;
  } else if (event.kind == "agent_stop") {
    out["agentName"] = event.agent_name;
  } else if (event.kind == "send_message") {
    out["from"] = event.from;
    out["to"] = event.to;
    out["text"] = event.text;
    out["isError"] = event.is_error;
    out["toolCallId"] = event.tool_call_id;
    out["variant"] = event.variant;
    if (event.approve) out["approve"] = *event.approve;
    if (event.reason) out["reason"] = *event.reason;
    if (event.feedback) out["feedback"] = *event.feedback;
  }
  return out;
}

TeamMessageEvents extract_team_message_events(const std::vector<nlohmann::json>& messages) {
  Pass pass;
  for (const json& message : messages) {
    if (!message.is_object()) continue;
    const std::string ts = string_or(message, "createdAt", "");
    const std::string* role = string_member(message, "role");
    if (!role) continue;
    if (*role == "tool") {
      pass.tool_message(message, ts);
    } else if (*role == "assistant") {
      auto calls = message.find("toolCalls");
      if (calls != message.end() && calls->is_array()) pass.assistant_calls(*calls, ts);
    }
  }
  return std::move(pass.out);
}

std::optional<TeamViewEvent> parse_team_chat_line(std::string_view line) {
  std::string_view rest = unicode::trim(line);
  // Text after the JSON would make the parse fail, so the line is cut at its first tab. JSON
  // strings hold tabs only in escaped form, so the cut cannot fall inside one. Without a tab, find
  // gives npos and substr keeps the whole line.
  rest = rest.substr(0, rest.find('\t'));
  if (rest.empty()) return std::nullopt;
  json value = json::parse(rest, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const std::string* ts = string_member(value, "ts");
  if (!ts || ts->empty()) return std::nullopt;
  TeamViewEvent event;
  event.kind = "send_message";
  event.ts = *ts;
  event.from = string_or(value, "from", "system");
  event.to = string_or(value, "to", "?");
  event.text = string_or(value, "text", "");
  event.variant = string_or(value, "variant", "text");
  auto approve = value.find("approve");
  if (approve != value.end() && approve->is_boolean()) event.approve = approve->get<bool>();
  if (const std::string* reason = string_member(value, "reason")) event.reason = *reason;
  if (const std::string* feedback = string_member(value, "feedback")) event.feedback = *feedback;
  return event;
}

}  // namespace tarvo::runtime::agent
