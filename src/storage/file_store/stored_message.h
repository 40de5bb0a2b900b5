#pragma once
// One persisted conversation message, one line of a messages.jsonl: the record, its line form and the
// reader of a whole log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::storage::file_store {

enum class MessageErrorKind {
  ChunkTimeout,
  Network,
  PromptTooLong,
  AuthFailed,
  RateLimited,
  MaxIterations,
  BudgetExceeded,
  ExecutionError,
  Unknown,
};
inline auto json_enum(MessageErrorKind) {
  using K = MessageErrorKind;
  return tarvo::enum_names<K>({{K::ChunkTimeout, "chunk_timeout"},
                               {K::Network, "network"},
                               {K::PromptTooLong, "prompt_too_long"},
                               {K::AuthFailed, "auth_failed"},
                               {K::RateLimited, "rate_limited"},
                               {K::MaxIterations, "max_iterations"},
                               {K::BudgetExceeded, "budget_exceeded"},
                               {K::ExecutionError, "execution_error"},
                               {K::Unknown, "unknown"}});
}

struct MessageError {
  MessageErrorKind kind = MessageErrorKind::Unknown;
  std::string message;
  std::optional<std::string> raw;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("MessageError", field("kind", &MessageError::kind),
                         field("message", &MessageError::message),
                         field("raw", &MessageError::raw).skip_if_none());
  }
  bool operator==(const MessageError&) const = default;
};

struct StoredMessage {
  std::optional<std::uint64_t> seq;
  std::optional<std::uint32_t> rev;
  std::string id;
  std::string conversation_id;
  std::string role;
  nlohmann::json content;  // any value, null included
  std::string created_at;
  std::optional<std::vector<nlohmann::json>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  std::optional<std::string> subtype;
  std::optional<nlohmann::json> compact_metadata;
  std::optional<bool> is_compact_summary;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> schema_version;
  std::optional<std::uint64_t> sequence;
  std::optional<nlohmann::json> metadata;
  std::optional<MessageError> error;

  static auto json_record() {
    using tarvo::field;
    using M = StoredMessage;
    return tarvo::record(
        "StoredMessage", field("seq", &M::seq), field("_rev", &M::rev), field("id", &M::id),
        field("conversationId", &M::conversation_id), field("role", &M::role), field("content", &M::content),
        field("createdAt", &M::created_at), field("toolCalls", &M::tool_calls).skip_if_none(),
        field("toolCallId", &M::tool_call_id).skip_if_none(), field("name", &M::name).skip_if_none(),
        field("subtype", &M::subtype).skip_if_none(),
        field("compactMetadata", &M::compact_metadata).skip_if_none(),
        field("isCompactSummary", &M::is_compact_summary).skip_if_none(),
        field("runId", &M::run_id).skip_if_none(), field("schemaVersion", &M::schema_version).skip_if_none(),
        field("sequence", &M::sequence).skip_if_none(), field("metadata", &M::metadata).skip_if_none(),
        field("error", &M::error).skip_if_none());
  }
  bool operator==(const StoredMessage&) const = default;
};

// The record's compact JSON text as a line holds it, without the marker.
std::string stored_message_json(const StoredMessage& message);
// What a person reads of the message: a string content, else the "text" member of an object content, else
// the empty text.
std::string stored_message_text(const StoredMessage& message);

// The records of a message log in file order; marked lines that are not records are skipped with a warning.
Result<std::vector<StoredMessage>> read_jsonl_messages(const std::filesystem::path& path);

}  // namespace tarvo::storage::file_store
