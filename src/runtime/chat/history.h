#pragma once
// The model's message list rebuilt from a conversation's stored transcript: the latest compaction's
// boundary decides where the history starts and its summary goes in front; what interrupted or failed
// runs left behind is repaired (repeated tool calls, results without a call, calls without a result,
// results out of place, several user messages in a row at the end). A pure computation: it reads no file
// and fails on nothing; oddities are skipped or logged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/model_request.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::chat {

struct HistoryEntry {
  llm::ChatMessage message;
  std::optional<std::string> id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> created_at;
  std::optional<std::string> subtype;
  std::optional<nlohmann::json> compact_metadata;
  std::optional<bool> is_compact_summary;

  bool operator==(const HistoryEntry&) const = default;
};

struct AttachmentEntry {
  std::string name;
  std::string path;
  std::string type;
};

std::vector<HistoryEntry> rebuild_history_entries(
    const std::vector<storage::file_store::StoredMessage>& messages,
    const std::optional<storage::file_store::CompactBoundaryRecord>& sidecar, bool expand_attachments);

std::vector<nlohmann::json> build_history_messages(
    const std::vector<storage::file_store::StoredMessage>& messages,
    const std::optional<storage::file_store::CompactBoundaryRecord>& sidecar, bool expand_attachments);

// One entry as the model-bound JSON object.
nlohmann::json history_entry_json(const HistoryEntry& entry);

// The text followed by the attachment section and the fixed authorisation notice; the text alone when
// there are no attachments.
std::string attachment_authorization_notice(std::string_view text, const std::vector<AttachmentEntry>& entries);
AttachmentEntry attachment_entry_of(const nlohmann::json& file);

bool is_history_candidate(const storage::file_store::StoredMessage& message);

// The first listed key whose member is a text (an empty text included); none when `value` is no object.
std::optional<std::string> first_string_field(const nlohmann::json& value, std::initializer_list<const char*> keys);
// The first listed key whose member is a non-negative integer.
std::optional<std::uint64_t> first_count_field(const nlohmann::json& value, std::initializer_list<const char*> keys);

// The calls the tool-call parser accepts, in order; none when it accepts none.
std::optional<std::vector<llm::ToolCall>> tool_calls_from_values(const std::vector<nlohmann::json>& values);

// The boundary record a transcript's boundary message stands for (summary left empty).
storage::file_store::CompactBoundaryRecord transcript_boundary_record(
    const storage::file_store::StoredMessage& boundary_message);

}  // namespace tarvo::runtime::chat
