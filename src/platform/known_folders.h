#pragma once
// The user's known folders: the profile (home) folder and the per-user application data folder.
#include <filesystem>
#include <optional>

namespace tarvo::platform {

// The user's profile folder: $HOME, else the password database entry, else an empty path.
std::filesystem::path user_profile_dir();

// The per-user application data folder: $XDG_DATA_HOME, else <profile>/.local/share.
std::filesystem::path local_app_data_dir();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else <profile>/Downloads; none without either.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace tarvo::platform
