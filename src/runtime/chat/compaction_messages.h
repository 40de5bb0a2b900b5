#pragma once
// The two messages that stand in a history for a compacted stretch (the "compact_boundary" system message
// and the "<context>" summary message), the boundary record that goes to compact_boundaries.jsonl, the
// completion of a summary text before it is used, and the recognisers of earlier compaction artefacts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

inline constexpr std::string_view kBoundaryContent = "Conversation compacted";
inline constexpr std::string_view kSummaryIdPrefix = "compact-summary-";

storage::file_store::CompactBoundaryRecord new_compact_boundary_record(std::string conversation_id,
                                                                       bool manual, std::uint64_t pre_tokens,
                                                                       std::uint64_t post_tokens,
                                                                       std::uint64_t messages_summarized);

struct CompactionMessages {
  Messages messages;  // [boundary message, summary message]
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::uint64_t messages_summarized = 0;
};
CompactionMessages build_compaction_messages(const Messages& compacted, const std::string& summary);

// The record's identity, time and camelCase metadata on the first boundary message of the list.
void stamp_compact_boundary_message(Messages& messages,
                                    const storage::file_store::CompactBoundaryRecord& record);
// The camelCase "compactMetadata" object of a stamped boundary message.
nlohmann::json stamped_compact_metadata(const storage::file_store::CompactBoundaryRecord& record);

std::optional<std::string> last_non_summary_message_id(const Messages& messages);
std::optional<std::string> compaction_replay_anchor(const PreprocessState& state, const Messages& messages);

std::string append_declared_key_markers(std::string summary, const Messages& summarised);
std::string append_latest_user_request(std::string summary, const Messages& summarised);
std::string append_transcript_path_note(std::string summary, const std::optional<std::string>& path);

bool is_compact_summary_like(const nlohmann::json& message);
bool is_compact_boundary_message(const nlohmann::json& message);
bool has_compaction_marker(const Messages& messages);
// The same test for one message.
bool is_compaction_marker_message(const nlohmann::json& message);
// Copies of the markers that head the list, up to its first other element (what a compaction's result
// must begin with).
Messages leading_compaction_markers(const Messages& messages);
std::optional<std::size_t> find_last_compact_boundary(const Messages& messages);
bool history_ends_at_compaction_tail(const Messages& messages);
std::size_t summary_cut_index(const Messages& messages, std::size_t count, std::size_t position);

}  // namespace tarvo::runtime::chat
