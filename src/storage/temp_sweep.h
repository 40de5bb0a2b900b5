#pragma once
// Temporaries that write_atomic leaves when the process dies between creating and renaming them
// ("<name>.tmp." + 32 lower-case hex digits). Swept at every start from the folders the system owns.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarvo::storage {

// True for exactly the temporary names of write_atomic.
bool is_atomic_temporary_name(std::string_view name);

// Removes regular files of that name pattern last written at least `min_age` before `now` from the data
// home's own folders: the data home and `crypto`, all of `global`, and in every store root (the data home
// and each account folder of `users`) the root itself, all of `cloud-storage` and each conversation folder
// (not the user files below it). Links are never followed; user workspaces are never entered. Answers how
// many were removed; failures are logged and skipped.
std::size_t sweep_atomic_temporaries(
    const std::filesystem::path& data_home, std::chrono::seconds min_age = std::chrono::minutes(1),
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace tarvo::storage
