#include "connector/im/shared/config_store.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/platform_descriptor.h"
#include "connector/im/shared/session_router.h"
#include "platform/files.h"
#include "storage/crypto.h"
#include "storage/private_files.h"

namespace tarvo::connector::im::shared {

namespace fs = std::filesystem;

namespace {

// A required text: not blank once Unicode white space is trimmed.
struct RequiredText {
  const char* name;
  const std::string* value;
};

Status first_blank(runtime::events::ImPlatform platform, std::initializer_list<RequiredText> texts) {
  for (const auto& t : texts)
    if (unicode::trim(*t.value).empty())
      return fail(std::string("Invalid ") + channel_platform_name(platform) + " config: " + t.name +
                  " is required");
  return {};
}

// The rules every record shares, in their order: schema, platform, configured.
Status common_rules(runtime::events::ImPlatform own, std::uint32_t schema, runtime::events::ImPlatform stored, bool configured) {
  const std::string name = channel_platform_name(own);
  if (schema != 1)
    return fail("Invalid " + name + " config schema_version: expected 1, got " + std::to_string(schema));
  if (stored != own)
    return fail("Invalid " + name + " config platform: expected " + std::string(enum_name(own)) + ", got " +
                std::string(enum_name(stored)));
  if (!configured) return fail("Invalid " + name + " config: configured must be true");
  return {};
}

// The rules every record shares, then its required texts in the record's order.
template <class Config>
Status record_rules(const Config& c, std::initializer_list<RequiredText> texts) {
  if (Status st = common_rules(Config::kPlatform, c.schema_version, c.platform, c.configured); !st) return st;
  return first_blank(Config::kPlatform, texts);
}

// Metadata can be looked at: else there is no record. Then the whole text, or the read error.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec) || ec) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  return std::optional<std::string>(buffer.str());
}

template <class T>
Result<std::optional<T>> load_record(const fs::path& channels_dir, Status (*validate)(const T&)) {
  const fs::path path = channel_config_path(channels_dir, T::kPlatform);
  auto text = read_if_present(path);
  if (!text) return tl::unexpected(text.error());
  if (!*text) return std::optional<T>{};
  auto record = from_json_text<T>(**text);
  if (!record) return fail(record.error().context("Failed to parse " + path.string()));
  if (Status valid = validate(*record); !valid) return tl::unexpected(valid.error());
  return std::optional<T>(std::move(*record));
}

// ".config.json.<pid>.<ns since 1970, 0 when it does not fit>.tmp" beside the file.
fs::path temporary_name(const fs::path& folder) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since).count();
  const long long stamp = ns < 0 || ns > static_cast<long double>(std::numeric_limits<long long>::max())
                              ? 0
                              : static_cast<long long>(ns);
  return folder / (".config.json." + std::to_string(::getpid()) + "." + std::to_string(stamp) + ".tmp");
}

// Writes the bytes to a temporary file, flushes it and renames it over `path` (folder flushed too).
// A channel's configuration holds its credentials: 0600 in a 0700 folder.
Status replace_with(const fs::path& path, const std::string& bytes) {
  if (Status made = storage::make_private_folder(path.parent_path()); !made) return made;
  const fs::path tmp = temporary_name(path.parent_path());
  auto file = platform::File::create_truncate(tmp);
  if (!file) return tl::unexpected(file.error());
  if (Status st = storage::make_private_file(file->native_handle()); !st) return st;
  if (Status st = file->write_all(bytes); !st) return st;
  if (Status st = file->sync(); !st) return st;
  file->close();
  return platform::replace_file(tmp, path);
}

template <class T>
Status save_record(const fs::path& channels_dir, const T& record, Status (*validate)(const T&)) {
  if (Status valid = validate(record); !valid) return valid;
  return replace_with(channel_config_path(channels_dir, T::kPlatform), tarvo::to_json_pretty(record));
}

}  // namespace

std::string_view credential_storage_mode_text(CredentialStorageMode mode) { return enum_name(mode); }

std::string_view robot_code_source_text(RobotCodeSource source) { return enum_name(source); }

Result<std::pair<std::string, CredentialStorageMode>> protect_channel_secret(
    const storage::SecureStorage* master_key, std::string_view secret) {
  if (!master_key) return fail("master key unavailable: channel secret cannot be stored securely");
  auto sealed = storage::encrypt_string(*master_key, secret);
  if (!sealed) return fail(sealed.error());
  return std::pair<std::string, CredentialStorageMode>{std::move(*sealed),
                                                       CredentialStorageMode::SecureStorage};
}

Result<std::string> resolve_stored_secret(std::string_view stored, CredentialStorageMode mode,
                                          const storage::SecureStorage* master_key, runtime::events::ImPlatform platform) {
  if (mode == CredentialStorageMode::PlaintextFallback) return std::string(stored);
  if (master_key) return storage::decrypt_string(*master_key, stored);
  return fail(im_platform_descriptor(platform).secret_unavailable_text);
}

const char* channel_platform_name(runtime::events::ImPlatform platform) {
  return im_platform_descriptor(platform).store_name;
}

std::string channel_not_configured_text(runtime::events::ImPlatform platform) {
  return std::string(channel_platform_name(platform)) + " channel is not configured";
}

fs::path channel_config_path(const fs::path& channels_dir, runtime::events::ImPlatform platform) {
  return im_platform_dir(channels_dir, platform) / "config.json";
}

fs::path dingtalk_config_path(const fs::path& channels_dir) {
  return channel_config_path(channels_dir, runtime::events::ImPlatform::Dingtalk);
}

Status validate_telegram_stored_config(const TelegramStoredConfig& c) {
  return record_rules(c, {{"credentials.bot_token_encrypted", &c.credentials.bot_token_encrypted},
                          {"bot.bot_id", &c.bot.bot_id},
                          {"bot.bot_username", &c.bot.bot_username},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Status validate_wecom_stored_config(const WecomStoredConfig& c) {
  return record_rules(c, {{"credentials.bot_id", &c.credentials.bot_id},
                          {"credentials.secret_encrypted", &c.credentials.secret_encrypted},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Status validate_wechat_stored_config(const WechatStoredConfig& c) {
  return record_rules(c, {{"credentials.bot_token_encrypted", &c.credentials.bot_token_encrypted},
                          {"bot.ilink_bot_id", &c.bot.ilink_bot_id},
                          {"bot.ilink_user_id", &c.bot.ilink_user_id},
                          {"bot.effective_base_url", &c.bot.effective_base_url},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Status validate_feishu_stored_config(const FeishuStoredConfig& c) {
  return record_rules(c, {{"credentials.app_id", &c.credentials.app_id},
                          {"credentials.app_secret_encrypted", &c.credentials.app_secret_encrypted},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Status validate_dingtalk_stored_config(const DingtalkStoredConfig& c) {
  constexpr runtime::events::ImPlatform P = DingtalkStoredConfig::kPlatform;
  if (Status st = record_rules(c, {{"credentials.app_key", &c.credentials.app_key},
                                   {"credentials.app_secret_encrypted", &c.credentials.app_secret_encrypted},
                                   {"bot.robot_code", &c.bot.robot_code},
                                   {"registration.source", &c.registration.source}});
      !st)
    return st;
  const auto& r = c.registration;
  if (r.corp_id.has_value() != r.user_id.has_value())
    return fail("registration.corp_id and registration.user_id must be stored together");
  const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
      {"registration.corp_id", &r.corp_id},
      {"registration.agent_id", &r.agent_id},
      {"registration.mode", &r.mode},
      {"registration.unified_app_id", &r.unified_app_id},
      {"registration.user_id", &r.user_id}};
  for (const auto& [name, value] : optional_texts)
    if (*value)
      if (Status st = first_blank(P, {{name, &**value}}); !st) return st;
  if (r.source != kDingtalkRegistrationSource)
    return fail(std::string("Invalid DingTalk config registration.source: expected ") +
                kDingtalkRegistrationSource + ", got " + r.source);
  return first_blank(
      P, {{"metadata.created_at", &c.metadata.created_at}, {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<TelegramStoredConfig>> load_telegram_stored_config(const fs::path& channels_dir) {
  return load_record(channels_dir, &validate_telegram_stored_config);
}
Result<std::optional<WecomStoredConfig>> load_wecom_stored_config(const fs::path& channels_dir) {
  return load_record(channels_dir, &validate_wecom_stored_config);
}
Result<std::optional<WechatStoredConfig>> load_wechat_stored_config(const fs::path& channels_dir) {
  return load_record(channels_dir, &validate_wechat_stored_config);
}
Result<std::optional<FeishuStoredConfig>> load_feishu_stored_config(const fs::path& channels_dir) {
  return load_record(channels_dir, &validate_feishu_stored_config);
}
Result<std::optional<DingtalkStoredConfig>> load_dingtalk_stored_config(const fs::path& channels_dir) {
  return load_record(channels_dir, &validate_dingtalk_stored_config);
}

Status save_telegram_stored_config(const fs::path& channels_dir, const TelegramStoredConfig& config) {
  return save_record(channels_dir, config, &validate_telegram_stored_config);
}
Status save_wecom_stored_config(const fs::path& channels_dir, const WecomStoredConfig& config) {
  return save_record(channels_dir, config, &validate_wecom_stored_config);
}
Status save_wechat_stored_config(const fs::path& channels_dir, const WechatStoredConfig& config) {
  return save_record(channels_dir, config, &validate_wechat_stored_config);
}
Status save_feishu_stored_config(const fs::path& channels_dir, const FeishuStoredConfig& config) {
  return save_record(channels_dir, config, &validate_feishu_stored_config);
}
Status save_dingtalk_stored_config(const fs::path& channels_dir, const DingtalkStoredConfig& config) {
  return save_record(channels_dir, config, &validate_dingtalk_stored_config);
}

Result<std::optional<WhatsAppChannelConfig>> load_whatsapp_channel_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return fail(Error::os(ec.message(), ec.value()));
    return std::optional<WhatsAppChannelConfig>{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::os(std::error_code(errno, std::generic_category()).message(), errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  if (bytes.empty()) return std::optional<WhatsAppChannelConfig>{};
  auto record = from_json_text<WhatsAppChannelConfig>(bytes);
  if (!record) return fail(Error::os(record.error().full_text(), EINVAL));
  return std::optional<WhatsAppChannelConfig>(std::move(*record));
}

Status save_whatsapp_channel_config(const fs::path& path, const WhatsAppChannelConfig& config) {
  return replace_with(path, tarvo::to_json_pretty(config));
}

}  // namespace tarvo::connector::im::shared
