#pragma once
// The driver's side of compaction inside a turn: the settings handed to the history preprocessing before
// each model step, and the pieces of the sequence that makes a new boundary durable.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

inline constexpr std::uint64_t kTurnGrowthChars = 80000;
inline constexpr std::uint32_t kCompactFailureLimit = 3;

// The threshold for a context window: the override of TARVO_AUTOCOMPACT_THRESHOLD_CHARS, else
// (window - 33000) * 4, saturating at both ends.
std::uint64_t turn_autocompact_threshold(std::uint64_t context_window);
// The same with the override given (as a host read it at start).
std::uint64_t turn_autocompact_threshold(std::uint64_t context_window, std::optional<std::uint64_t> override_chars);

// A fresh configuration for one preprocessing call of the turn.
PreprocessSettings turn_preprocess_config(std::uint64_t context_window, std::vector<std::string> reminders,
                                          std::string query_source);

// The absolute path of the conversation's messages.jsonl, when the conversation has a folder.
std::optional<std::string> compaction_transcript_path(const std::optional<std::filesystem::path>& folder);

// A summary or boundary marker put at the front of the history by a compaction.
bool is_compact_artifact_message(const nlohmann::json& message);
// Copies of the leading run of artifact messages; empty when the list does not start with one.
std::vector<nlohmann::json> collect_compact_artifact_messages(const std::vector<nlohmann::json>& messages);
// The id the transcript's newest message was stored under: the last "id" (else "msgId") text.
std::optional<std::string> last_compact_message_id(const std::vector<nlohmann::json>& messages);

// "Auto" or "Manual".
std::string fmt_compact_trigger(storage::file_store::CompactTrigger trigger);
// None, or Some("id").
std::string fmt_optional_id(const std::optional<std::string>& id);

}  // namespace tarvo::runtime::chat
