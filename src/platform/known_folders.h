#pragma once
// The user's known folders: the profile (home) folder and the per-user application data folder.
#include <filesystem>

namespace tarvo::platform {

// The user's profile folder: $HOME, else the password database entry, else an empty path.
std::filesystem::path user_profile_dir();

// The per-user application data folder: $XDG_DATA_HOME, else <profile>/.local/share.
std::filesystem::path local_app_data_dir();

}  // namespace tarvo::platform
