#pragma once
// Read: a workspace file's text for the model, whole (cut at a byte budget) or as a range of lines, never
// binary or media content as text. What it returned goes into the read-state cache, so that Write and
// Edit notice a later change and a repeated whole read of an unchanged file is answered from memory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/tools/file/file_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t kReadDefaultLimit = 2000;
inline constexpr std::uint64_t kReadDefaultMaxBytes = 1048576;
inline constexpr std::size_t kBinaryProbeBytes = 8192;

inline constexpr std::string_view kReadTruncatedMessage =
    "Read output was truncated; this is only a preview of the file. If the missing portion matters, use "
    "offset/limit to read the relevant lines before drawing conclusions or finalizing the deliverable.";
inline constexpr std::string_view kReadRangeTruncatedMessage =
    "Read output was truncated by max_bytes; if omitted lines affect the task, read another range with "
    "offset/limit before drawing conclusions or finalizing the deliverable.";
inline constexpr std::string_view kReadBinaryMessage =
    "Binary or media file content was not returned as text; this is not a successful content inspection. Do "
    "not call Read again for this binary payload. Use metadata, OCR, screenshot/image-view, PDF/archive, or a "
    "domain-specific parser when available. For structured binary data, write and run a parser script that "
    "reads this file and writes the requested target artifact. If the user already provided explicit "
    "structure, fields, layout, data, schema, or acceptance criteria for a required output file, create or "
    "update that target artifact now and mark only the unverified details.";

std::optional<std::string_view> media_type_for_extension(const std::filesystem::path& path);
std::string detect_media_type(const std::filesystem::path& path, std::string_view bytes);
bool looks_binary_prefix(std::string_view bytes);
// The text cut to at most `budget` bytes without splitting a UTF-8 sequence, and whether it got shorter.
std::pair<std::string_view, bool> truncate_at_char_boundary(std::string_view text, std::size_t budget);

class ReadTool final : public FileTool {
 public:
  ReadTool();
};

// The call's body, synchronous.
ToolCallResult run_read(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
