#pragma once
// Scratch folders of this user's own: made under a shared parent with a name no other program can guess
// or take first, and recognised again later without following a link someone may have put in its place.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::platform {

// Makes a new folder under `parent` named `prefix` followed by six random letters and digits, open to
// this user only. A name that exists is never reused.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix);

// True when `path` itself (a link is not followed) is a folder owned by the user this process runs as.
bool is_own_folder(const std::filesystem::path& path);

}  // namespace tarvo::platform
