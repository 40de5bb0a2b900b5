#pragma once
// The active user's bindings of cloud projects to local folders (cloud-storage/project-bindings.json) and
// the small rules every user of them applies: valid project identities, the project name of a folder, the
// same-directory test and the lookup of the binding that owns a folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.h"

namespace tarvo::server::projects {

struct CloudProjectBinding {
  std::string project_name;
  std::filesystem::path root_path;
  // RFC 3339 text as the writer supplied it; compared only byte-wise.
  std::string linked_at;
};

struct CloudProjectBindings {
  std::unordered_map<std::string, CloudProjectBinding> projects;
};

std::filesystem::path project_bindings_path(const std::filesystem::path& user_root);
// A missing file is empty bindings; anything else unreadable or malformed fails with
// "读取云端项目本机关联失败: " + path, the cause attached.
Result<CloudProjectBindings> load_project_bindings(const std::filesystem::path& user_root);
// Two-space pretty form, written atomically; a root path that is not UTF-8 fails before anything is written.
Status save_project_bindings(const std::filesystem::path& user_root, const CloudProjectBindings& bindings);
// The file's bytes for `bindings`.
Result<std::string> serialize_project_bindings(const CloudProjectBindings& bindings);

// Trimmed id of 1-128 bytes of [0-9A-Za-z_-]; trimmed name of 1-100 scalar values, no C0/C1 controls.
bool is_valid_project_identity(std::string_view id, std::string_view name);
// Trimmed, controls dropped, at most 100 characters kept; "项目" when nothing is left.
std::string sanitize_project_name(std::string_view display_name);

// Whether two paths compare equal component by component, "/" and "\" both separating and "." components,
// repeated and trailing separators ignored; letter case counts.
bool paths_equal_lexically(const std::filesystem::path& a, const std::filesystem::path& b);
// Lexically equal, else both canonical forms exist and are equal.
bool is_same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// The valid binding rooted at `folder` with the smallest linkedAt, then the smaller project id.
std::optional<std::pair<std::string, CloudProjectBinding>> find_binding_for_directory(
    const CloudProjectBindings& bindings, const std::filesystem::path& folder);
// Whether `next` must be stored over `current` (root paths compared lexically only).
bool binding_differs(const CloudProjectBinding* current, const CloudProjectBinding& next);

}  // namespace tarvo::server::projects
