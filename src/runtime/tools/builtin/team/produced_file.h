#pragma once
// Whether a path text a turn mentioned names a real file the turn produced: an existing, non-empty regular
// file (not a link) inside the workspace, modified during the turn.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::runtime::tools::builtin::team {

// Nanoseconds since the Unix epoch, the unit of st_mtim.
using FileTimeNs = std::chrono::duration<std::int64_t, std::nano>;

// The canonical path of the file, or none. `workspace` must already be canonical; `turn_start` is when the
// turn began. A file modified up to 2 s before the start still counts (coarse file system clocks).
std::optional<std::filesystem::path> resolve_produced_file(std::string_view candidate,
                                                           const std::filesystem::path& workspace,
                                                           FileTimeNs turn_start);

}  // namespace tarvo::runtime::tools::builtin::team
