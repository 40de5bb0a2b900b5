#pragma once
// The "[当前环境]" section of a system prompt: where the conversation works, the platform, which Node,
// Python and uv programs the user's own system provides, and whether the managed runtimes are put in front
// of them. Also the reader of skill links ("skill_id:...") in a message.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/task_fwd.h"

namespace tarvo::runtime::chat {

// The managed runtime's current folder and its programs.
struct ManagedRuntimePaths {
  std::filesystem::path current_dir;
  std::filesystem::path python, node, npm, npx, uv, uvx;
};

struct RuntimeEnvironmentInput {
  std::optional<std::pair<std::string, std::string>> connected_folder;  // (display name, path)
  std::string working_folder;
  std::optional<ManagedRuntimePaths> managed_runtime;
  bool managed_runtime_enabled = false;
  // The program search path to probe; none reads PATH from the process environment.
  std::optional<std::string> search_path;
};

// The section, beginning "\n\n[当前环境]\n". Probes the file system on a blocking worker; never fails.
async::Task<std::string> build_runtime_environment_info(RuntimeEnvironmentInput input);
// The same, on the calling thread.
std::string render_runtime_environment_info(const RuntimeEnvironmentInput& input);

// Paths of the first candidate name's programs, then the next name's, found on the search path (PATH
// when none is given), each once; those under the managed folder are left out. Here a folder list is
// split at ":" and a program is a regular file with an execute bit, under its own name only.
std::vector<std::filesystem::path> probe_system_program(
    const std::vector<std::string>& candidate_names,
    const std::optional<std::filesystem::path>& managed_folder,
    const std::optional<std::string>& search_path = std::nullopt);

// "- node: 未发现", "- node: a; b", or the first three followed by "; ...".
std::string format_probe_line(std::string_view label, const std::vector<std::filesystem::path>& paths);

// The path as text with "\" as "/" and ASCII letters in lower case; invalid text becomes U+FFFD.
std::string normalize_path_for_compare(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The Windows rules of the same probe, kept as pure functions: PATH split at ";" with double-quoted
// parts kept whole, and the file names tried for one program name under a PATHEXT value.
std::vector<std::string> split_windows_path_list(std::string_view value);
std::vector<std::string> windows_candidate_file_names(std::string_view name,
                                                      const std::optional<std::string>& pathext);

// Skill ids named by the Markdown links (not images) of a text whose destination begins "skill_id:", in
// order of first appearance, each once. Only absolute ids are kept, in forward slashes.
std::vector<std::string> extract_skill_ids(std::string_view markdown);

// The name the turn driver knows this by.
inline std::vector<std::string> extract_selected_skill_refs(std::string_view markdown) {
  return extract_skill_ids(markdown);
}

}  // namespace tarvo::runtime::chat
