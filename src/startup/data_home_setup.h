#pragma once
// Start-up preparation every start path runs before touching user data: the data-home folders, the move
// of a legacy cloud login into its own file, and the split of the legacy single-file
// configuration. Each step does nothing when its work is already done.
#include <filesystem>

#include "common/result.h"

namespace tarvo::startup {

// The data home, then skills, subagent_transcripts, api-data, screenshots, crypto, site-profiles, the
// managed-runtimes cache, defaultFolder and chat_attachments; the first failure is returned.
Status ensure_user_data_dirs(const std::filesystem::path& data_home);

// Moves "cloud_auth" of the legacy `config.json` into `auth/cloud_auth` of the global folder (never over
// an existing login file), then removes the key from the legacy file.
Status prepare_global_auth_store(const std::filesystem::path& data_home,
                                 const std::filesystem::path& global_dir);

// Splits the legacy `config.json` into the per-user file (the per-user keys and every "apiKey:" key) and the
// global file (the rest); once the per-user file exists it never runs again.
Status split_legacy_global_config(const std::filesystem::path& data_home,
                                  const std::filesystem::path& user_root,
                                  const std::filesystem::path& global_dir);

}  // namespace tarvo::startup
