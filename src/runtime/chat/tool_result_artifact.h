#pragma once
// Tool results longer than their tool's limit, kept on disk: the full text in
// <conversation>/tool-results/<stem>-<hash>.txt, one line per artifact in tool-results/manifest.jsonl, and
// a marker in the tool message in place of the text. Compaction reads the files back as evidence for the
// summariser, within a character budget, and only from the conversation's own tool-results folder.
// Blocking file work on the calling thread: coroutines call these through run_blocking.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/chat/tool_round_driver.h"
#include "runtime/tools/saved_output_file.h"

namespace tarvo::runtime::chat {

inline constexpr std::uint64_t kArtifactPreviewChars = 2000;
inline constexpr std::size_t kEvidencePerArtifactChars = 80000;
inline constexpr std::size_t kEvidenceTotalBudgetChars = 240000;
inline constexpr std::string_view kToolResultsDir = "tool-results";
inline constexpr std::string_view kToolResultManifest = "manifest.jsonl";

// One manifest line; keys written in this order. The array of the twelve values is read too.
struct ToolResultArtifactRef {
  std::uint32_t schema_version = 1;
  std::string tool_call_id;
  std::string tool_name;
  std::string path;
  std::string content_type = "text/plain";
  std::uint64_t original_chars = 0;  // Unicode scalar values of the full content
  std::uint64_t preview_chars = kArtifactPreviewChars;
  std::string preview;
  std::string sha256;  // lowercase hex of the content's bytes
  std::int64_t created_at_ms = 0;
  std::optional<std::string> digest;        // written as null, carried when read
  std::optional<std::string> legacy_state;  // written as null, carried when read

  static auto json_record() {
    using tarvo::field;
    using R = ToolResultArtifactRef;
    return tarvo::record("ToolResultArtifactRef", field("schemaVersion", &R::schema_version),
                         field("toolCallId", &R::tool_call_id), field("toolName", &R::tool_name),
                         field("path", &R::path), field("contentType", &R::content_type),
                         field("originalChars", &R::original_chars), field("previewChars", &R::preview_chars),
                         field("preview", &R::preview), field("sha256", &R::sha256),
                         field("createdAtMs", &R::created_at_ms), field("digest", &R::digest),
                         field("legacyState", &R::legacy_state))
        .accept_array();
  }
  bool operator==(const ToolResultArtifactRef&) const = default;
};

// The text that stands in a tool message in place of a persisted result.
std::string persisted_tool_result_marker(const ToolResultArtifactRef& artifact);
// The marker with one line more, before its note, for a saved output that stopped at its limit.
std::string with_saved_output_cap_line(std::string marker, const tools::SavedOutputFile& saved);

// The artifact file's name for a tool-call id: stem (id with every character outside [A-Za-z0-9_-] made
// "_", cut at 80; "tool-result" when nothing but "_" is left) + "-" + 12 hex of sha256(id) + ".txt".
std::string tool_result_artifact_file_name(std::string_view tool_call_id);

// Writes (or finds) the artifact of one result. A manifest line for the id whose sha256 equals the
// content's is returned as it stands; other content for a known id gets its own file, named with 12 more
// hex digits of the content's hash, and its own line. A last line without its line feed (a torn append) is
// ignored and cut off before the next append.
Result<ToolResultArtifactRef> write_tool_result_artifact(const std::filesystem::path& conversation_folder,
                                                         std::string_view tool_call_id,
                                                         std::string_view tool_name,
                                                         std::string_view content);

// Persists every completed result whose content bytes exceed its limit (limit 0: never) and answers, per
// tool-call id, the marker to put in place of the content. A failed write is a warning; that result keeps
// its content.
std::map<std::string, std::string> persist_tool_result_artifact(
    const std::filesystem::path& conversation_folder, const std::vector<RoundToolResult>& results);
std::map<std::string, std::string> persist_tool_result_artifact(
    const std::filesystem::path& conversation_folder, const std::vector<query_engine::ToolCallOutcome>& outcomes);

// A copy of `messages` in which tool messages holding a marker carry the artifact's text as evidence for
// compaction, at most `per_artifact_limit` characters each and `total_budget` in all. Only files whose
// canonical path lies inside `conversation_folder`/tool-results are read; a marker naming any other path,
// or a file that cannot be read, stays as it is with a warning.
std::vector<nlohmann::json> expand_tool_result_evidence(
    const std::filesystem::path& conversation_folder, const std::vector<nlohmann::json>& messages,
    std::size_t per_artifact_limit = kEvidencePerArtifactChars,
    std::size_t total_budget = kEvidenceTotalBudgetChars);

}  // namespace tarvo::runtime::chat
