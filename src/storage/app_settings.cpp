/*
 * Builds the settings record from a store's text map and masks the API key for display. Loading
 * starts from the defaults, lays each stored text over its field and decrypts the primary key
 * last. Numbers that do not parse leave the default in place, so one bad entry does not spoil the
 * rest of the record.
 */
#include "storage/app_settings.h"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <system_error>

#include "common/digits.h"
#include "platform/known_folders.h"
#include "storage/crypto.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage {

namespace {

// Optional sign, digits with an optional fraction and exponent, or inf / infinity / nan in any case.
std::optional<double> parse_double(std::string_view text) {
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars reads a minus by itself, so without this test "--1" would be negated twice and come
  // out as 1.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Only the plain forms: from_chars would also take "nan(...)".
  for (char c : text)
    if (c == '(' || c == ')') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be consumed: "1.5x" stops at the "x" and is refused. Text that is no
  // number stops at its start and is refused here too.
  if (end != text.data() + text.size()) return std::nullopt;
  // A value too large for a double reads as infinity, one too small as zero, as the usual readers do.
  if (ec == std::errc::result_out_of_range) {
    bool tiny = true;
    for (char c : text) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') {
        tiny = false;
        break;
      }
    }
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The count of UTF-8 characters, and the byte offset where the last `n` of them begin.
std::size_t utf8_length(std::string_view text) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
  // characters; a two-byte "é" counts once.
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Walks back over continuation bytes and counts a character only at its first byte, so the offset
// never falls inside one. For "aéb" and n = 2 it passes "b" at 3 and the second byte of "é" at 2,
// then stops at 1. When n exceeds the length, the result is 0.
std::size_t offset_of_last_chars(std::string_view text, std::size_t n) {
  std::size_t i = text.size();
  while (i > 0 && n > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) --n;
  }
  return i;
}

}  // namespace

// These names are for logs and differ in case from the "legacy" and "v2" of the JSON form.
const char* cloud_gateway_mode_name(CloudGatewayMode mode) {
  return mode == CloudGatewayMode::Legacy ? "Legacy" : "V2";
}

// Sets just the fields whose default differs from the member initialiser; the others, such as the
// threshold of 1.65, come from the struct itself. Changing an initialiser there therefore changes
// the default here.
AppSettings default_app_settings() {
  AppSettings s;
  s.primary_model = "deepseek-v3";
  s.auto_model_routing = true;
  s.thinking_budget_tokens = 8000;
  s.managed_runtime_enabled = true;
  s.im_channel_keep_awake_enabled = true;
  if (auto profile = platform::user_profile_dir(); !profile.empty())
    s.workspace_path = (profile / ".vostrand").string();
  return s;
}

AppSettings app_settings_from_map(const SettingsMap& map) {
  AppSettings s = default_app_settings();
  // The pointer refers into the map, so it is valid only while the map lives; null means the key
  // is absent, which differs from a stored empty text.
  auto text = [&](const char* key) -> const std::string* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  auto take = [&](const char* key, std::string& field) {
    if (auto* t = text(key)) field = *t;
  };
  // A present text other than "true" switches the field off even when its default is on: "1" for
  // autoCleanupEnabled gives false.
  auto flag = [&](const char* key, bool& field) {
    if (auto* t = text(key)) field = *t == "true";
  };
  // A text that does not parse keeps the default, so "abc" for tempFileRetentionDays leaves 7,
  // while "0" is taken as 0.
  auto count = [&](const char* key, std::uint32_t& field) {
    if (auto* t = text(key))
      if (auto n = parse_unsigned<std::uint32_t>(*t)) field = *n;
  };
  take("primaryModel", s.primary_model);
  take("primaryApiKey", s.primary_api_key);
  flag("autoModelRouting", s.auto_model_routing);
  take("workspacePath", s.workspace_path);
  if (auto* t = text("analysisThreshold"))
    if (auto v = parse_double(*t)) s.analysis_threshold = *v;
  flag("autoCleanupEnabled", s.auto_cleanup_enabled);
  count("tempFileRetentionDays", s.temp_file_retention_days);
  count("keepOldVersions", s.keep_old_versions);
  take("customModelEndpoint", s.custom_model_endpoint);
  take("customModelName", s.custom_model_name);
  take("cloudModel", s.cloud_model);
  take("cloudModelType", s.cloud_model_type);
  flag("personaOnboardingDone", s.persona_onboarding_done);
  take("thinkingType", s.thinking_type);
  count("thinkingBudgetTokens", s.thinking_budget_tokens);
  take("fontScale", s.font_scale);
  take("accentColor", s.accent_color);
  take("chatWidthMode", s.chat_width_mode);
  take("profileAvatarMode", s.profile_avatar_mode);
  take("profileAvatarEmoji", s.profile_avatar_emoji);
  take("profileAvatarImagePath", s.profile_avatar_image_path);
  // An unknown text gives "fullAccess", the same value as an absent key.
  if (auto* t = text("defaultPermissionMode"))
    s.default_permission_mode = (*t == "fullAccess" || *t == "default") ? *t : std::string("fullAccess");
  take("uiHomeSelectedWorkspace", s.ui_home_selected_workspace);
  take("uiHomeRecentWorkspaces", s.ui_home_recent_workspaces);
  take("uiSidebarCollapsedProjects", s.ui_sidebar_collapsed_projects);
  take("uiSidebarConversationStatuses", s.ui_sidebar_conversation_statuses);
  if (auto* t = text("contextWindow")) {
    auto n = parse_unsigned<std::uint64_t>(*t);
    // Unlike the counts above, a bad text or "0" clears the field to none.
    s.context_window = n && *n > 0 ? n : std::nullopt;
  }
  flag("imChannelKeepAwakeEnabled", s.im_channel_keep_awake_enabled);
  flag("imageCompressionEnabled", s.image_compression_enabled);
  flag("skillAutoSyncEnabled", s.skill_auto_sync_enabled);
  // cloudGatewayMode and managedRuntimeEnabled are written but never read back: v2 and on.
  return s;
}

Result<SettingsMap> read_app_settings_map(const std::filesystem::path& store_root) {
  return storage::file_store::read_store_config_map(store_root);
}

AppSettings load_settings_decrypted(const std::filesystem::path& store_root,
                                    const std::shared_ptr<const SecureStorage>& storage) {
  auto map = read_app_settings_map(store_root);
  // A failed read is not passed on; it ends in the defaults, just as an absent file does.
  const SettingsMap stored = map ? std::move(*map) : SettingsMap{};
  AppSettings settings = stored.empty() ? default_app_settings() : app_settings_from_map(stored);
  if (storage) settings.primary_api_key = decrypt_setting_value(*storage, settings.primary_api_key);
  return settings;
}

std::string mask_api_key(const std::string& key) {
  if (key.empty()) return "";
  static constexpr std::string_view kMask = "********";
  // For 8 characters the last four would already be half the key, so short keys show none of it.
  // Longer ones show four: "abcdefghijkl" becomes "********ijkl". The mask has a fixed width and
  // does not reveal the length.
  if (utf8_length(key) <= 8) return std::string(kMask);
  return std::string(kMask) + key.substr(offset_of_last_chars(key, 4));
}

}  // namespace tarvo::storage
