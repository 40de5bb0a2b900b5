#pragma once
// Files and folders inside a conversation's workspace folder, addressed by a path relative to it: the
// rule such a path must follow, one level of a folder as the listing shows it, one regular file, and the
// relative path of a generated file given by its absolute path. Every answer is confined to the canonical
// workspace folder, links followed, compared component by component.
#include <compare>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

// The path's components when it is relative by the Windows rules as well as these ("/" and "\" both
// separate; a drive such as "C:", a UNC or device prefix, a leading separator and ".." are refused; "."
// is skipped). An empty result names the workspace folder itself.
std::optional<std::filesystem::path> workspace_relative_path(std::string_view text);

// The canonical path (links, "." and ".." resolved), or the system's error.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// True when `path` is `base` or below it, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

struct WorkspaceDirectoryEntry {
  std::string name;
  std::string relative_path;
  bool directory = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> modified_at;
  bool accessible = false;
};
nlohmann::json to_json(const WorkspaceDirectoryEntry& entry);

// Natural order of two names, letter case ignored: digit runs compare as numbers (fewer leading zeros
// first on a tie), other characters by their full lower-case mapping; equal names then by plain bytes.
std::strong_ordering natural_name_order(std::string_view a, std::string_view b);
// Folders first, then natural_name_order.
bool listing_order_less(const WorkspaceDirectoryEntry& a, const WorkspaceDirectoryEntry& b);

// A last-write time as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
std::string workspace_time_text(const std::timespec& time);

// One level of the folder `path` names inside `workspace`, every entry, sorted. The failures carry the
// route's English texts.
ApiResult<std::vector<WorkspaceDirectoryEntry>> list_workspace_directory(const std::filesystem::path& workspace,
                                                                         std::string_view path);

// The canonical path of the regular file `path` names inside `workspace` (the route's Chinese texts).
ApiResult<std::filesystem::path> resolve_workspace_file_in(const std::filesystem::path& workspace,
                                                           std::string_view path);

// The path of the generated file `artifact_path` (absolute, white space around it ignored) relative to
// `workspace`, "/"-separated and never empty.
ApiResult<std::string> resolve_workspace_artifact(const std::filesystem::path& workspace,
                                                  std::string_view artifact_path);

}  // namespace tarvo::web_api
