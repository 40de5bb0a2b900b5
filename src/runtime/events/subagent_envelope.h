#pragma once
// A sub-agent's result as it reaches the lead conversation: "subagent-envelope:v1:" followed directly by a
// SubAgentResultEnvelope as compact JSON. Before a message reaches the front end, project_subagent_envelope
// replaces such a text by a small object under "subagentEnvelope", so the front end never parses it.
//
// Reading is strict: a key given twice, a wrong JSON type, or a negative, fractional or too wide integer
// makes the envelope unreadable; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"

namespace tarvo::runtime::events {

inline constexpr std::string_view kSubagentEnvelopePrefix = "subagent-envelope:v1:";

struct SubAgentTerminalToolResult {
  std::string tool_call_id;
  std::string tool_name;
  bool success = false;
  std::string summary;
  std::vector<std::string> generated_files;

  static auto json_record() {
    using tarvo::field;
    using R = SubAgentTerminalToolResult;
    return tarvo::record("SubAgentTerminalToolResult", field("toolCallId", &R::tool_call_id),
                         field("toolName", &R::tool_name), field("success", &R::success),
                         field("summary", &R::summary),
                         field("generatedFiles", &R::generated_files).or_default().skip_if_empty());
  }
  bool operator==(const SubAgentTerminalToolResult&) const = default;
};

struct SubAgentTranscriptEntry {
  std::string role;
  std::string content;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;

  static auto json_record() {
    using tarvo::field;
    using E = SubAgentTranscriptEntry;
    return tarvo::record("SubAgentTranscriptEntry", field("role", &E::role), field("content", &E::content),
                         field("toolCallId", &E::tool_call_id).skip_if_none(),
                         field("toolName", &E::tool_name).skip_if_none());
  }
  bool operator==(const SubAgentTranscriptEntry&) const = default;
};

struct SubAgentResultEnvelope {
  std::uint32_t schema_version = 1;
  std::string output;
  std::uint64_t iterations_used = 0;
  std::vector<std::string> generated_files;
  std::vector<SubAgentTerminalToolResult> terminal_tool_results;
  std::vector<SubAgentTranscriptEntry> transcript_snapshot;
  std::optional<std::string> transcript_ref;
  std::optional<std::string> terminal_stop_reason;
  std::uint32_t max_tokens_recovery_attempts = 0;

  static bool is_zero(const std::uint32_t& v) { return v == 0; }
  static auto json_record() {
    using tarvo::field;
    using S = SubAgentResultEnvelope;
    return tarvo::record("SubAgentResultEnvelope", field("schemaVersion", &S::schema_version),
                         field("output", &S::output), field("iterationsUsed", &S::iterations_used),
                         field("generatedFiles", &S::generated_files).or_default().skip_if_empty(),
                         field("terminalToolResults", &S::terminal_tool_results).or_default().skip_if_empty(),
                         field("transcriptSnapshot", &S::transcript_snapshot).or_default().skip_if_empty(),
                         field("transcriptRef", &S::transcript_ref).skip_if_none(),
                         field("terminalStopReason", &S::terminal_stop_reason).skip_if_none(),
                         field("maxTokensRecoveryAttempts", &S::max_tokens_recovery_attempts)
                             .or_default()
                             .skip_if(&S::is_zero));
  }
  bool operator==(const SubAgentResultEnvelope&) const = default;
};

// The envelope text: the prefix and the compact record; if the record cannot be written, the prefix and
// {"schemaVersion":1,"output":"serialization_failed"}.
std::string format_subagent_envelope(const SubAgentResultEnvelope& envelope);

// The envelope carried by `text` (prefix, then exactly one record with optional white space around it);
// none when the text carries no readable envelope.
std::optional<SubAgentResultEnvelope> parse_subagent_envelope(std::string_view text);

// The message with its content's envelope text replaced by {"subagentEnvelope": projection}; any message
// without a readable envelope comes back unchanged. Never fails.
nlohmann::json project_subagent_envelope(nlohmann::json message);

}  // namespace tarvo::runtime::events
