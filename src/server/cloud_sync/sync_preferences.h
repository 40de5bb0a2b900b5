#pragma once
// The account's sync choice: the mode ("off" ends a cycle at once, "ask" holds remote changes for the
// user, anything else applies them) and the selected item categories. The cloud holds the real copy;
// preferences.json in the user root's cloud-storage folder is the local one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::storage {
class CurrentUserStorage;
struct UserKey;
}  // namespace tarvo::storage

namespace tarvo::server::cloud_sync {

inline constexpr std::string_view kInvalidPreferencesText = "云同步偏好格式无效";

struct Preferences {
  std::string mode;
  std::vector<std::string> selected_types;

  bool operator==(const Preferences&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Preferences", field("mode", &Preferences::mode),
                         field("selectedTypes", &Preferences::selected_types).or_default())
        .accept_array();
  }
};

// Mode "off", nothing selected: wherever a value is needed and none is stored.
Preferences default_preferences();

std::filesystem::path sync_preferences_file(const std::filesystem::path& user_root);

Result<Preferences> deserialize_Preferences(const nlohmann::json& value);
// The preferences as the cloud answers them: a "mode" text and a "selectedTypes" array are both needed
// (a missing list is no "nothing selected").
Result<Preferences> preferences_from_cloud_answer(const nlohmann::json& value);
// The stored preferences of the user root; none when missing, unreadable or invalid. Blocking.
std::optional<Preferences> parse_sync_preferences(const std::filesystem::path& user_root);
// Checks the value ("云同步偏好格式无效" over the reason) and writes only mode and selectedTypes,
// atomically. Blocking.
Status save_cloud_sync_preferences(const std::filesystem::path& user_root, const nlohmann::json& value);
// The same, writing nothing when the file already holds exactly what would be written: answers whether it
// wrote. Blocking.
Result<bool> save_cloud_sync_preferences_if_changed(const std::filesystem::path& user_root,
                                                    const nlohmann::json& value);
// Whether a save failed on the value (kInvalidPreferencesText) rather than on the disk.
bool is_invalid_preferences_error(const Error& error);

// Switches sync off for the account, only while it is the active one (a consent withdrawal), under the
// storage's read lock. Fails with "账号已切换，已取消旧账号的云端本地提交" when it is not. Blocking.
Status update_sync_preferences_if_account_current(const storage::CurrentUserStorage& storage,
                                                  const storage::UserKey& key, std::uint64_t generation);

}  // namespace tarvo::server::cloud_sync
