#pragma once
// The machine-readable telemetry file logs/metrics.jsonl: one DiagnosticEntry per line, secrets masked
// before anything is stored, so the file can go out with a diagnostics report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvo::logging::telemetry {

enum class DiagnosticLevel { debug, info, warn, error };
enum class DiagnosticSource { frontend, backend };

struct DiagnosticEntry {
  std::string ts;  // RFC 3339 UTC with exactly three fraction digits and "Z"
  std::uint64_t seq = 0;
  std::string category;
  DiagnosticLevel level = DiagnosticLevel::info;
  DiagnosticSource source = DiagnosticSource::backend;
  std::string event;
  std::optional<bool> ok;
  std::optional<std::string> conversation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> message_id;
  std::optional<std::string> client_message_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> team_name;
  std::optional<std::string> interaction_id;
  std::optional<std::string> task_id;
  std::optional<std::string> command;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> error;       // always stored redacted
  std::optional<nlohmann::json> payload;  // always stored redacted
};

inline constexpr std::uintmax_t kMetricsRotateBytes = 2097152;

DiagnosticEntry diagnostic_entry_new(std::string_view event);
DiagnosticEntry diagnostic_entry_new_with_source(std::string event, DiagnosticSource source);
DiagnosticEntry diagnostic_entry_with_conversation_id(DiagnosticEntry entry, std::string conversation_id);
DiagnosticEntry diagnostic_entry_with_run_id(DiagnosticEntry entry, std::string run_id);
DiagnosticEntry diagnostic_entry_with_tool_call_id(DiagnosticEntry entry, std::string tool_call_id);
DiagnosticEntry diagnostic_entry_with_interaction_id(DiagnosticEntry entry, std::string interaction_id);
DiagnosticEntry diagnostic_entry_with_agent_id(DiagnosticEntry entry, std::string agent_id);
// An empty name leaves the entry unchanged.
DiagnosticEntry diagnostic_entry_with_team_name(DiagnosticEntry entry, std::string team_name);
// Redacts the message and marks the entry failed: ok false, level error.
DiagnosticEntry diagnostic_entry_with_error(DiagnosticEntry entry, std::string message);
DiagnosticEntry diagnostic_entry_with_payload(DiagnosticEntry entry, nlohmann::json payload);

// One compact JSON object: the six fixed keys, then each optional key that is set, in declaration order.
std::string diagnostic_entry_json(const DiagnosticEntry& entry);

// Appends the entry to <base>/logs/metrics.jsonl, first moving a file of 2 MiB or more to the next free
// metrics.N.jsonl. Never fails to its caller: a failure is logged as a warning and the entry is dropped.
void record_diagnostic(const std::filesystem::path& base, DiagnosticEntry entry);

// N of "metrics.N.jsonl" (an unsigned 32-bit decimal, one leading "+" allowed), else none.
std::optional<std::uint32_t> parse_rotated_metrics_index(std::string_view file_name);

std::string redact_secrets(std::string_view text);
nlohmann::json redact_json_value(nlohmann::json value);
std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value);

}  // namespace tarvo::logging::telemetry
