#pragma once
// Which files a user's request asks the turn to produce. A pure function of the message text: the turn
// keeps the list and later checks that those files exist and are not empty skeletons.
//
// Candidates are code spans and bare file names with a known extension; the wording around each one
// decides whether it names an output ("write the summary to report.md") or something else (an input, a
// place where something already lies, a file not to be touched).
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::runtime::chat {

// The requested output files, normalised, in byte order, each once; empty when nothing qualifies.
std::vector<std::string> collect_requested_output_files(std::string_view message);

// True when the candidate at bytes [start, end) of the message is worded as an output to produce.
bool is_output_file_mention(std::string_view message, std::size_t start, std::size_t end);

// The candidate trimmed of quotes and brackets, with "\" as "/"; none when it is not a safe relative file
// name (empty, rooted, a drive prefix, "..", a URL, NUL, 181 bytes or more, or a file name without ".").
std::optional<std::string> normalize_file_mention(std::string_view candidate);

// The file names (last components) of the mentions that contain "/".
std::set<std::string> path_mention_file_names(const std::vector<std::string>& mentions);

// False only for a bare name (no "/") that is also the file name of a path mention.
bool keep_unshadowed_mention(const std::set<std::string>& path_file_names, std::string_view mention);

// The name the turn driver knows this by.
inline std::vector<std::string> collect_named_output_files(std::string_view message) {
  return collect_requested_output_files(message);
}

}  // namespace tarvo::runtime::chat
