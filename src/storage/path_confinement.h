#pragma once
// The one check that every text from outside passes before it becomes a path, and where a path really
// lands. Resolvers (resolve_within_root, the file index's entry paths, the id types of path_ids.h) build on
// these, so a NUL byte, a ".." or a link, dangling or not, cannot lead a path out of its folder.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage {

// Refuses a text holding a NUL byte: the kernel would cut the path there and name another file.
Status check_path_text(std::string_view text);

// Where the kernel lands for `path` (made absolute against the working folder): every link among the
// existing components is followed, a dangling link by where its target would be, "." and ".." are applied
// to the real folder they follow; the missing rest is appended as it stands. Fails on a link loop (ELOOP)
// or an unreadable link.
Result<std::filesystem::path> path_landing(const std::filesystem::path& path);

// True when `path` equals `base` or lies below it, component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The landing of `candidate` when it lies within the landing of `root`; else an error with `outside_text`.
Result<std::filesystem::path> confine_to_root(const std::filesystem::path& root,
                                              const std::filesystem::path& candidate,
                                              std::string_view outside_text);

// A folder a user names for an agent to work in (a schedule's workspace): an absolute path without NUL or
// "..", landing (links followed) on an existing folder that is not the root of the file system; answers
// that landing. Nothing is created, so a stored path can never make a folder appear anywhere on the disk.
Result<std::filesystem::path> check_workspace_folder(std::string_view text);

}  // namespace tarvo::storage
