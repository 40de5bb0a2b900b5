#pragma once
// Edit: replaces an exact piece of a UTF-8 text file, or fills an empty or missing one. Bytes outside the
// replaced regions stay as they were, and CRLF versus LF neither blocks a match nor leaks into the file.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/tools/file/file_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::string_view kEditUtf8Only = "Edit 仅支持 UTF-8 文本文件；若目标是二进制/非 UTF-8 文件，请改用其他工具。";

// The whole-content form of Read's binary test.
bool looks_binary(std::string_view bytes);
// True when bare line feeds are at least as frequent as CRLF pairs.
bool prefers_lf(std::string_view text);
// The text with every line break in one style: the reference's when it has a line feed, else the fallback.
std::string adapt_line_endings(std::string_view text, std::string_view reference, bool fallback_lf);

// The text with CRLF pairs turned into LF, and for every byte boundary of it the offset in the original.
struct NormalizedText {
  std::string text;
  std::vector<std::size_t> to_original;  // size text.size() + 1
};
NormalizedText normalize_crlf_with_offsets(std::string_view text);
// Byte ranges in the original text of every non-overlapping occurrence, left to right.
std::vector<std::pair<std::size_t, std::size_t>> find_match_ranges(const NormalizedText& normalized,
                                                                  std::string_view needle);

class EditTool final : public FileTool {
 public:
  EditTool();
};

ToolCallResult run_edit(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
