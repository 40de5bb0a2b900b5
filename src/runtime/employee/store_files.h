#pragma once
// The file steps the employee store and template stamping share.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::runtime::employee {

// One plain folder name: not empty, not "." or "..", without "/", "\" or ":". Any other id names no
// employee, and is refused before any path is formed from it.
bool is_plain_employee_id(std::string_view id);

// The whole file, which must be UTF-8 ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_utf8_file(const std::filesystem::path& file);

// Writes `bytes` to the target's name + ".tmp" (created or emptied) and flushes it to disk, then renames it
// over the target.
// Fails "write tmp: " + temporary path or "rename tmp → " + target path, the system error as cause; the
// old target stays intact either way.
Status replace_file_via_tmp(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tarvo::runtime::employee
