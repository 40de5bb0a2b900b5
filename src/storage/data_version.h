#pragma once
// The data home's `data_version` marker, and the one-time removal of a stored login that the current
// master key can no longer decrypt.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace tarvo::storage {

class SecureStorage;

inline constexpr std::uint32_t kCurrentDataVersion = 1;
inline constexpr std::string_view kDataVersionLogTarget = "app_lib::storage::data_version";

// Never fails: problems are logged and start-up goes on.
void ensure_data_version(const std::filesystem::path& data_home, const SecureStorage* master_key);

// Removes "cloud_auth" from `config.json` in `folder`: true when removed, false when there was nothing to
// remove (file missing, unreadable, not one JSON object, no such key), an error when the rewrite fails.
Result<bool> purge_auth_state(const std::filesystem::path& folder);

std::filesystem::path global_cloud_auth_path(const std::filesystem::path& data_home);
std::filesystem::path active_account_path(const std::filesystem::path& data_home);

}  // namespace tarvo::storage
