#pragma once
// Links to the files a turn delivered, appended to its final answer. When the user asked for a file and
// the answer points at files (code spans, link targets) or the turn wrote exactly one, every real,
// non-empty file inside the workspace that the turn produced gets one marker line
// "![artifact](<path>)", so the front end shows it as a deliverable.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::runtime::chat {

struct ArtifactDelivery {
  std::string answer;                            // the answer, with markers appended when any were added
  std::vector<std::filesystem::path> delivered;  // absolute paths of the turn's delivered files
};

// Never fails: whatever cannot be resolved is skipped.
ArtifactDelivery deliver_artifact_links(std::string_view user_message, std::string_view answer,
                                        const std::filesystem::path& workspace_root,
                                        const std::vector<std::string>& touched_paths,
                                        std::chrono::system_clock::time_point turn_start);

// True when the user's message asks for a file deliverable.
bool request_asks_for_deliverable(std::string_view message);

// True when the text holds one of the phrases. An ASCII-only phrase counts only as a whole word (no ASCII
// letter, digit or "_" right before or after it); any other phrase counts wherever it occurs.
bool contains_any_phrase(std::string_view text, const std::vector<std::string_view>& phrases);

// The canonical path of a link target that names a non-empty file inside the canonical workspace root,
// modified no earlier than two seconds before the turn started; none otherwise.
std::optional<std::filesystem::path> resolve_artifact_target(
    std::string_view target, const std::filesystem::path& canonical_root,
    std::chrono::system_clock::time_point turn_start);

// True when the path is one the turn touched, or the file was created during the turn.
bool is_turn_artifact(const std::filesystem::path& resolved, const std::set<std::filesystem::path>& touched,
                      std::chrono::system_clock::time_point turn_start);

// The path as a marker shows it: Windows forms ("\\?\UNC\", "\\?\", "\\", a drive) in forward slashes;
// any other path unchanged.
std::string artifact_display_path(std::string_view path);

// The names the turn driver and the cloud sync know these by.
inline bool is_deliverable_request(std::string_view message) { return request_asks_for_deliverable(message); }
inline ArtifactDelivery scan_final_answer_artifacts(std::string_view user_message, std::string_view answer,
                                                    const std::filesystem::path& workspace_root,
                                                    const std::vector<std::string>& produced_paths,
                                                    std::chrono::system_clock::time_point turn_start) {
  return deliver_artifact_links(user_message, answer, workspace_root, produced_paths, turn_start);
}

}  // namespace tarvo::runtime::chat
