#pragma once
// The transcript of a background task: a JSON Lines file that writers only ever append whole lines to.
// Each append opens, writes once and closes, so lines from the output reader and the watching task of the
// same task never interleave, and a reader (TaskOutput) may read the file at any time.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::runtime::tools::shell {

struct TranscriptToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};

struct TranscriptLine {
  std::string role{};
  std::string content{};
  std::optional<std::vector<TranscriptToolCall>> tool_calls{};
  std::optional<std::string> tool_call_id{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> from{};
  std::optional<std::string> error{};
};

// Compact JSON in the fixed key order; absent optional keys are left out; no line feed.
std::string transcript_line_json(const TranscriptLine& line);

// Creates missing parent folders, then appends the line and a line feed with one write.
Status append_transcript_line(const std::filesystem::path& path, const TranscriptLine& line);

TranscriptLine shell_task_opening_line(std::string tool_call_id, std::string text);
TranscriptLine tool_output_transcript_line(std::string text);
TranscriptLine assistant_transcript_line(std::string text);
TranscriptLine error_transcript_line(std::string text);

}  // namespace tarvo::runtime::tools::shell
