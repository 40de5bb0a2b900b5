#pragma once
// Taking over the older single-user layout: the first account that activates copies the legacy items of
// the data home into its user root and claims it; turn-stage files move into the account's folder.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

Status migrate_user_scope(const std::filesystem::path& data_home, const std::filesystem::path& user_root,
                          const std::string& user_folder_name, const std::filesystem::path& state_file);

Status migrate_turn_stages(const std::filesystem::path& data_home, const std::filesystem::path& user_root);

// Recursive copy that never overwrites a file and skips symbolic links.
Status copy_dir_skip_existing(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarvo::storage
