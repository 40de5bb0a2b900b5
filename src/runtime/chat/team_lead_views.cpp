/*
 * Reads a turn's messages and answers who is leading, who was announced and who is still silent.
 * Each query first goes through message_text, then searches the text for fixed markers or, for
 * tool results, parses it as JSON. Declared names come from roster blocks, and
 * collect_declared_experts falls back to the spawned teammates when no roster is found.
 * pending_expert_names and all_declared_experts_spawned build on that set, so a change to the
 * fallback alters both. Nothing is cached or modified.
 */
#include "runtime/chat/team_lead_views.h"

#include "common/unicode.h"
#include "common/xml_text.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

constexpr std::string_view kRosterOpen = "[name=\"";
constexpr std::string_view kRosterClose = "\"]";
constexpr std::string_view kPeerPrefix = "<peer-message from=\"";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The type is checked before get_ref, which throws on a value of another type; a message without a
// string role simply doesn't match.
bool has_role(const json& message, std::string_view role) {
  if (!message.is_object()) return false;
  const auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// Roster names of one message, in order, reserved names included.
std::vector<std::string> roster_entries(std::string_view text) {
  // For `[name="critic"] and [name="..."]` this yields only "critic", as "..." counts as a
  // placeholder. An entry without its closing marker ends the scan but keeps the names found so
  // far.
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(kRosterOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + kRosterOpen.size();
    const std::size_t close = text.find(kRosterClose, start);
    if (close == std::string_view::npos) break;
    const std::string_view name = unicode::trim(text.substr(start, close - start));
    if (!name.empty() && name != "...") names.emplace_back(name);
    pos = close + kRosterClose.size();
  }
  return names;
}

// Applied to roster names only; names taken from spawn results aren't filtered by it.
bool is_reserved(std::string_view name) {
  return name == "lead" || name == "system" || name == "moderator" || name == "team-lead";
}

}  // namespace

// The pointer refers to the string inside the message, so it holds only while that message lives
// unchanged. Content of another shape, such as an array, gives null, and callers skip the message.
const std::string* message_text(const json& message) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find("content");
  if (it == message.end()) return nullptr;
  if (it->is_string()) return &it->get_ref<const std::string&>();
  if (it->is_object()) {
    const auto text = it->find("text");
    if (text != it->end() && text->is_string()) return &text->get_ref<const std::string&>();
  }
  return nullptr;
}

// One matching message of any role is enough. The team heading counts only together with a roster
// entry, so the heading alone doesn't make a lead turn.
bool is_team_lead_turn(const std::vector<json>& messages) {
  for (const auto& message : messages) {
    const std::string* text = message_text(message);
    if (!text) continue;
    if (contains(*text, "必须全程使用中文") ||
        (contains(*text, "# 团队成员") && contains(*text, kRosterOpen)) ||
        contains(*text, "你现在的任务是为用户主持一场"))
      return true;
  }
  return false;
}

bool has_lead_host_prompt(const std::vector<json>& messages) {
  for (const auto& message : messages) {
    const std::string* text = message_text(message);
    if (!text) continue;
    if (contains(*text, "# 本地运行约束") || contains(*text, "# Local runtime constraints") ||
        contains(*text, "你现在的任务是为用户主持一场") || contains(*text, "Your task is to host"))
      return true;
  }
  return false;
}

// Names from several rosters merge into one set, so a repeated roster adds nothing.
std::set<std::string> collect_declared_experts(const std::vector<json>& messages) {
  std::set<std::string> declared;
  for (const auto& message : messages) {
    if (!has_role(message, "user")) continue;
    const std::string* text = message_text(message);
    if (!text || !(contains(*text, "# 团队成员") || contains(*text, "# Team members"))) continue;
    for (auto& name : roster_entries(*text))
      if (!is_reserved(name)) declared.insert(std::move(name));
  }
  // Without a roster the spawned teammates stand in for the declared ones, but only under a host
  // prompt. all_declared_experts_spawned then compares that set with itself and holds as soon as
  // one teammate exists.
  if (declared.empty() && has_lead_host_prompt(messages)) return collect_spawned_teammates(messages);
  return declared;
}

bool is_agent_tool_result(const json& message) {
  if (!has_role(message, "tool")) return false;
  const auto name = message.find("name");
  return name != message.end() && name->is_string() &&
         tools::tool_has(name->get_ref<const std::string&>(), &tools::ToolDescriptor::launches_agents);
}

std::set<std::string> collect_spawned_teammates(const std::vector<json>& messages) {
  std::set<std::string> spawned;
  for (const auto& message : messages) {
    if (!is_agent_tool_result(message)) continue;
    const std::string* text = message_text(message);
    if (!text) continue;
    // Exceptions are off: text that isn't JSON parses to a discarded value, which fails the
    // is_object test below.
    const json parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_object()) continue;
    const auto status = parsed.find("status");
    const auto teammate = parsed.find("name");
    if (status == parsed.end() || !status->is_string() || *status != "teammate_spawned") continue;
    if (teammate == parsed.end() || !teammate->is_string()) continue;
    spawned.insert(teammate->get<std::string>());
  }
  return spawned;
}

// With "critic" and "planner" declared and one user message holding `<peer-message
// from="critic">`, the result is "planner". An empty result means either that everyone has spoken
// or that nobody was declared.
std::vector<std::string> pending_expert_names(const std::vector<json>& messages) {
  const std::set<std::string> declared = collect_declared_experts(messages);
  if (declared.empty()) return {};
  std::set<std::string> spoken;
  for (const auto& message : messages) {
    if (!has_role(message, "user")) continue;
    const std::string* text = message_text(message);
    if (!text) continue;
    const std::string_view view(*text);
    std::size_t pos = 0;
    // One message can carry several peer messages, so the search resumes after each sender's
    // closing quote.
    while (true) {
      const std::size_t at = view.find(kPeerPrefix, pos);
      if (at == std::string_view::npos) break;
      const std::size_t start = at + kPeerPrefix.size();
      const std::size_t quote = view.find('"', start);
      if (quote == std::string_view::npos) break;
      const std::string_view sender = unicode::trim(view.substr(start, quote - start));
      if (!sender.empty() && sender != "team-lead" && sender != "system") spoken.emplace(sender);
      pos = quote + 1;
    }
  }
  std::vector<std::string> pending;
  for (const auto& name : declared)  // std::set iterates in byte order
    if (!spoken.count(name)) pending.push_back(name);
  return pending;
}

bool all_declared_experts_spawned(const std::vector<json>& messages) {
  const std::set<std::string> declared = collect_declared_experts(messages);
  // An empty set would pass the loop below, so it is ruled out here: no known experts doesn't
  // count as all spawned.
  if (declared.empty()) return false;
  const std::set<std::string> spawned = collect_spawned_teammates(messages);
  for (const auto& name : declared)
    if (!spawned.count(name)) return false;
  return true;
}

std::string escape_xml_attr(std::string_view text) { return escape_xml_attribute(text); }

}  // namespace tarvo::runtime::chat
