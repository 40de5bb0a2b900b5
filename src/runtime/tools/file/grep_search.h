#pragma once
// The search behind Grep: walks one file or an ignore-aware tree, matches a regular expression (RE2:
// linear time; Unicode classes and edges, see grep_pattern.h) over each whole file in one of three modes,
// stops at head_limit + offset, and pages what it collected. A call is bounded: it ends with an error, never
// a partial or widened answer, when its caller stops it, after GREP_TIME_LIMIT, or when a pattern takes the
// exact engine past its limits: on one line, both its backtracking matcher (a few milliseconds of steps,
// 8 MiB of stack, 64 MiB of heap) and its automaton; over the whole call, a quarter of GREP_TIME_LIMIT.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tools/file/grep_watch.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t GREP_MAX_FILE_BYTES = 2097152;
inline constexpr std::size_t GREP_TEXT_CHAR_LIMIT = 500;
// How many of the files left unsearched (too large, binary) the answer names.
inline constexpr std::size_t GREP_SKIPPED_NAMES_SHOWN = 5;
// The longest one call searches before it ends with an error that asks for a narrower path or pattern.
inline constexpr std::chrono::seconds GREP_TIME_LIMIT{20};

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
  // Asked between files and between the exact engine's calls: true ends the search (its run was stopped).
  std::function<bool()> stopped;
  std::chrono::steady_clock::duration time_limit = GREP_TIME_LIMIT;
  // Content mode: where each output line goes as soon as its file is searched (separator lines too), so
  // that an answer of any size is never held whole; none: the lines are gathered in content_lines.
  std::function<void(std::string_view line)> content_sink;
};

struct GrepSearchOutcome {
  std::optional<std::uint64_t> applied_limit;
  std::optional<std::uint64_t> applied_offset;
  std::vector<std::string> filenames;
  std::vector<std::string> content_lines;
  std::vector<std::string> count_lines;
  // Content mode: the output lines, separator lines included (also when they went to the sink).
  std::uint64_t num_content_lines = 0;
  std::uint64_t num_matches = 0;
  std::uint64_t files_searched = 0;
  bool truncated = false;
  // Files that passed the filters but were not searched, so that an empty answer does not read as "no
  // match anywhere"; the first few display paths, in walk order.
  std::uint64_t skipped_too_large = 0;
  std::uint64_t skipped_binary = 0;
  std::vector<std::string> skipped_names;
  // Folders the walk could not open or list (no access, no descriptor left): their part of the tree was
  // not searched, so that an answer is never read as covering it; the first few display paths.
  std::uint64_t folders_not_searched = 0;
  std::vector<std::string> unsearched_folders;
};

// The glob text as patterns: split at white space; a token with both braces stays whole, others split at
// commas.
std::vector<std::string> split_glob_text(std::string_view text);

// The error text of a search that ended early for `why` (not None).
std::string grep_halt_message(GrepHalt why, std::chrono::steady_clock::duration time_limit);

tl::expected<GrepSearchOutcome, ToolError> run_grep_search(const GrepSearchRequest& request);

}  // namespace tarvo::runtime::tools::file
