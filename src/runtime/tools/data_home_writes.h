#pragma once
// The program's own state (settings, permission rules, agenda records, credentials) lives in the data home:
// outside fullAccess no tool writes there, also when a folder the mode writes freely holds it, so that a
// model cannot lift its own confinement by rewriting it. The folders of the data home that are the user's
// work stay writable as the mode allows: the default workspace folder, the turn's workspace and additional
// folders when they lie inside it, the folders a write grant names there, the temporary folders when they
// lie there and the command cache: the same folders a confined shell command writes there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/permissions/permission_rules.h"
#include "runtime/tools/path_permission_context.h"

namespace tarvo::runtime::tools {

// <data home>/command-cache: where a confined command's tools keep their caches.
std::filesystem::path command_cache_folder(const std::filesystem::path& data_home);

// The folders `context`'s grants open for writing, as written: of every grant but a read-only one, the
// folder it names ("D/**", "D/*" or a plain absolute path without glob characters).
std::vector<std::filesystem::path> write_grant_folders(const PathPermissionContext& context);

// The refusal's text when `canonical` (resolved, links and ".." gone) lies in the registered data home
// outside the folders above and the mode is not fullAccess; none otherwise, also for a read and when no
// data home is registered. The text is that of a path the mode does not allow.
std::optional<std::string> data_home_write_refusal(const std::filesystem::path& canonical,
                                                   permissions::PathAccessOp access,
                                                   const PathPermissionContext& context);

}  // namespace tarvo::runtime::tools
