#pragma once
// After a tool round: one tool message per result (the first result per tool-call id wins, content cut to
// the tool's limit), plus what the tools produced or touched (generated files, file ids, paths written or
// edited, meta messages) and the success and error counts. Synchronous and infallible.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/chat/tool_round_driver.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::chat {

// The limit of results the round made itself.
inline constexpr std::uint64_t kSyntheticResultLimit = 8000;

struct CollectedToolResults {
  std::vector<nlohmann::json> tool_messages;  // {msgId, role "tool", toolCallId, name, content, isError}
  std::vector<tools::ContextModifierMessage> meta_messages;
  std::vector<nlohmann::json>
      generated_files;  // {fileId, fileName, requestedFormat, actualFormat, fileSize, storedPath, category}
  std::vector<std::string> file_ids;
  std::vector<std::string> touched_paths;
  std::uint64_t success_count = 0;
  std::uint64_t error_count = 0;
};

CollectedToolResults collect_tool_result_files(const std::vector<RoundToolResult>& results);

// `content` cut to at most `limit` bytes on a character boundary, with the truncation note; whole when it
// fits.
std::string truncate_tool_result_content(std::string_view content, std::uint64_t limit);

// The lines of a result's text, split at LF with one trailing CR dropped; "" is one empty line.
std::vector<std::string_view> tool_result_lines(std::string_view content);

}  // namespace tarvo::runtime::chat
