#include "runtime/chat/turn_compaction.h"

#include <limits>


namespace tarvo::runtime::chat {
namespace {
constexpr std::uint64_t kWindowReserveTokens = 33000;
}  // namespace

std::uint64_t turn_autocompact_threshold(std::uint64_t context_window) {
  return turn_autocompact_threshold(context_window, autocompact_threshold_override());
}

std::uint64_t turn_autocompact_threshold(std::uint64_t context_window, std::optional<std::uint64_t> override_chars) {
  if (override_chars) return *override_chars;
  const std::uint64_t tokens = context_window > kWindowReserveTokens ? context_window - kWindowReserveTokens : 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return tokens > max / 4 ? max : tokens * 4;
}

PreprocessSettings turn_preprocess_config(std::uint64_t context_window, std::vector<std::string> reminders,
                                          std::string query_source) {
  PreprocessSettings config = default_preprocess_settings();
  config.query_source = std::move(query_source);
  config.context_window_tokens = context_window;
  config.context_window = context_window;
  config.threshold_chars = turn_autocompact_threshold(context_window);
  config.turn_growth_chars = kTurnGrowthChars;
  config.max_failures = kCompactFailureLimit;
  config.context_blocks = std::move(reminders);
  return config;
}

std::optional<std::string> compaction_transcript_path(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return std::filesystem::absolute(*folder / "messages.jsonl").string();
}

bool is_compact_artifact_message(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  if (message.value("role", nlohmann::json()) == "system" &&
      message.value("subtype", nlohmann::json()) == "compact_boundary")
    return true;
  return message.value("isCompactSummary", nlohmann::json()) == true;
}

std::vector<nlohmann::json> collect_compact_artifact_messages(const std::vector<nlohmann::json>& messages) {
  std::vector<nlohmann::json> out;
  for (const auto& m : messages) {
    if (!is_compact_artifact_message(m)) break;
    out.push_back(m);
  }
  return out;
}

std::optional<std::string> last_compact_message_id(const std::vector<nlohmann::json>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object()) continue;
    if (auto id = it->find("id"); id != it->end() && id->is_string()) return id->get<std::string>();
    if (auto id = it->find("msgId"); id != it->end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

std::string fmt_compact_trigger(storage::file_store::CompactTrigger trigger) {
  return trigger == storage::file_store::CompactTrigger::Manual ? "Manual" : "Auto";
}

std::string fmt_optional_id(const std::optional<std::string>& id) {
  return id ? "Some(\"" + *id + "\")" : "None";
}

}  // namespace tarvo::runtime::chat
