#pragma once
// Read-only views of a turn's message list for an expert-team lead: whether the conversation carries the
// lead's instructions, which experts the roster declares, which teammates the Agent tool created and who
// has not spoken yet. The instructions arrive as ordinary messages, so everything here is marker matching
// over message texts, recomputed on every call.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::runtime::chat {

// The "content" string, or the "text" string of an object content; none otherwise.
const std::string* message_text(const nlohmann::json& message);
// A "tool" message answering a tool that launches agents (the Agent tool).
bool is_agent_tool_result(const nlohmann::json& message);

bool is_team_lead_turn(const std::vector<nlohmann::json>& messages);
bool has_lead_host_prompt(const std::vector<nlohmann::json>& messages);
std::set<std::string> collect_declared_experts(const std::vector<nlohmann::json>& messages);
std::set<std::string> collect_spawned_teammates(const std::vector<nlohmann::json>& messages);
// Declared experts without a peer message of their own, in byte order.
std::vector<std::string> pending_expert_names(const std::vector<nlohmann::json>& messages);
bool all_declared_experts_spawned(const std::vector<nlohmann::json>& messages);

// escape_xml_text, then double quotes as "&quot;".
std::string escape_xml_attr(std::string_view text);

}  // namespace tarvo::runtime::chat
