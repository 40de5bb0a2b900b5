#pragma once
// The search behind Grep: walks one file or an ignore-aware tree, matches a regular expression (RE2:
// linear time, so a hostile pattern cannot hang a call; Unicode classes, see grep_pattern.h) over each whole
// file in one of three modes, stops at head_limit + offset, and pages what it collected.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t GREP_MAX_FILE_BYTES = 2097152;
inline constexpr std::size_t GREP_TEXT_CHAR_LIMIT = 500;
// How many of the files left unsearched (too large, binary) the answer names.
inline constexpr std::size_t GREP_SKIPPED_NAMES_SHOWN = 5;

enum class GrepOutputMode { Content, FilesWithMatches, Count };

struct GrepSearchRequest {
  std::string pattern;
  std::filesystem::path search_path;
  std::filesystem::path workspace_root;
  std::string glob;
  std::uint64_t head_limit = 0;
  std::uint64_t offset = 0;
  std::uint64_t before_context = 0;
  std::uint64_t after_context = 0;
  bool case_insensitive = false;
  bool line_numbers = false;
  bool multiline = false;
  GrepOutputMode mode = GrepOutputMode::FilesWithMatches;
};

struct GrepSearchOutcome {
  std::optional<std::uint64_t> applied_limit;
  std::optional<std::uint64_t> applied_offset;
  std::vector<std::string> filenames;
  std::vector<std::string> content_lines;
  std::vector<std::string> count_lines;
  std::uint64_t num_matches = 0;
  std::uint64_t files_searched = 0;
  bool truncated = false;
  // Files that passed the filters but were not searched, so that an empty answer does not read as "no
  // match anywhere"; the first few display paths, in walk order.
  std::uint64_t skipped_too_large = 0;
  std::uint64_t skipped_binary = 0;
  std::vector<std::string> skipped_names;
};

// The glob text as patterns: split at white space; a token with both braces stays whole, others split at
// commas.
std::vector<std::string> split_glob_text(std::string_view text);

tl::expected<GrepSearchOutcome, ToolError> run_grep_search(const GrepSearchRequest& request);

}  // namespace tarvo::runtime::tools::file
