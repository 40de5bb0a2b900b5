/*
 * Reads, checks and writes the account's sync choice in its local file. Saves decode the given
 * JSON into the record first and write the record's own encoding, so a bad value fails before the
 * file is touched. Reading folds every failure into "none", which leaves the fallback to the
 * caller.
 */
#include "server/cloud_sync/sync_preferences.h"

#include "common/json.h"
#include "common/json_record.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

Preferences default_preferences() { return Preferences{"off", {}}; }

fs::path sync_preferences_file(const fs::path& user_root) {
  return user_root / "cloud-storage" / "preferences.json";
}

Result<Preferences> deserialize_Preferences(const nlohmann::json& value) {
  return decode<Preferences>(value);
}

std::optional<Preferences> parse_sync_preferences(const fs::path& user_root) {
  auto bytes = storage::read_file_bytes(sync_preferences_file(user_root));
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value) return std::nullopt;
  auto preferences = deserialize_Preferences(*value);
  if (!preferences) return std::nullopt;
  return std::move(*preferences);
}

Status save_cloud_sync_preferences(const fs::path& user_root, const nlohmann::json& value) {
  auto preferences = deserialize_Preferences(value);
  if (!preferences) return fail(Error(std::string(kInvalidPreferencesText), preferences.error()));
  return storage::write_atomic(sync_preferences_file(user_root), to_json_pretty(*preferences));
}

Result<bool> save_cloud_sync_preferences_if_changed(const fs::path& user_root, const nlohmann::json& value) {
  auto preferences = deserialize_Preferences(value);
  if (!preferences) return fail(Error(std::string(kInvalidPreferencesText), preferences.error()));
  const std::string text = to_json_pretty(*preferences);
  // Compares bytes, not values: a file with the same choice in other formatting is rewritten, and
  // one that cannot be read counts as different.
  if (auto held = storage::read_file_bytes(sync_preferences_file(user_root)); held && *held == text) return false;
  if (auto written = storage::write_atomic(sync_preferences_file(user_root), text); !written) return fail(written.error());
  return true;
}

// Matches the outermost message exactly, so an error wrapped in further text by a caller is no
// longer recognized.
bool is_invalid_preferences_error(const Error& error) { return error.message() == kInvalidPreferencesText; }

Status update_sync_preferences_if_account_current(const storage::CurrentUserStorage& storage,
                                                  const storage::UserKey& key, std::uint64_t generation) {
  // The guard stays held until the write is done, so the account checked here is still the one
  // whose file is written.
  auto guard = storage.read_guard();
  const storage::UserScope* scope = guard.scope();
  if (scope == nullptr || !guard.is_current(key, generation))
    return fail("账号已切换，已取消旧账号的云端本地提交");
  // Keeps the selected types and changes the mode alone: "ask" with two types becomes "off" with
  // the same two. Without a readable file, the defaults are written.
  Preferences preferences = parse_sync_preferences(scope->user_root).value_or(default_preferences());
  preferences.mode = "off";
  return save_cloud_sync_preferences(scope->user_root, nlohmann::json(encode(preferences)));
}

Result<Preferences> preferences_from_cloud_answer(const nlohmann::json& value) {
  if (!value.is_object()) return fail("preferences are not an object");
  // These checks come before decoding because the record fills in a missing list: {"mode":"ask"}
  // would otherwise decode as an empty selection. Whether mode is a text is left to the decoder.
  for (const char* name : {"mode", "selectedTypes"})
    if (!value.contains(name)) return fail(std::string("preferences lack \"") + name + "\"");
  if (!value["selectedTypes"].is_array()) return fail("preferences' \"selectedTypes\" is not an array");
  return deserialize_Preferences(value);
}

}  // namespace tarvo::server::cloud_sync
