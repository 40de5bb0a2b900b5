#pragma once
// The telemetry lines an export archive carries: every "metrics.*.jsonl" of the logs folder read line by
// line, and the two selections made from them (this conversation's records, the recent warnings and errors).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::exporting {

struct DiagnosticRecord {
  std::string line;      // the whole line as read, without its line end
  nlohmann::json value;  // the JSON of the text before the line's first tab
  std::optional<std::chrono::system_clock::time_point> timestamp;  // from a string "ts" in RFC 3339
};

// The records of the folder's telemetry files, sorted by path; unreadable files and bad lines are skipped.
// Never fails.
std::vector<DiagnosticRecord> read_diagnostic_records(const std::filesystem::path& logs_dir);

std::vector<std::string> select_conversation_diagnostics(const std::vector<DiagnosticRecord>& records,
                                                         const std::string& conversation_id);

// Records of category "diagnostics" stamped within [from, to] whose level is "error" or "warn" or whose
// "ok" is false.
std::vector<std::string> select_recent_warn_error(const std::vector<DiagnosticRecord>& records,
                                                  std::chrono::system_clock::time_point from,
                                                  std::chrono::system_clock::time_point to);

}  // namespace tarvo::exporting
