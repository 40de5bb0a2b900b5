#include "web_api/channels/channel_stored_config.h"

#include <chrono>
#include <system_error>

#include "common/time_text.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using runtime::events::ImPlatform;

template <class Config>
Result<std::optional<bool>> enabled_of(Result<std::optional<Config>> loaded) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return std::optional<bool>();
  return std::optional<bool>((*loaded)->enabled);
}

Status save(const std::filesystem::path& dir, const im::shared::DingtalkStoredConfig& c) {
  return im::shared::save_dingtalk_stored_config(dir, c);
}
Status save(const std::filesystem::path& dir, const im::shared::FeishuStoredConfig& c) {
  return im::shared::save_feishu_stored_config(dir, c);
}
Status save(const std::filesystem::path& dir, const im::shared::WecomStoredConfig& c) {
  return im::shared::save_wecom_stored_config(dir, c);
}
Status save(const std::filesystem::path& dir, const im::shared::WechatStoredConfig& c) {
  return im::shared::save_wechat_stored_config(dir, c);
}
Status save(const std::filesystem::path& dir, const im::shared::TelegramStoredConfig& c) {
  return im::shared::save_telegram_stored_config(dir, c);
}

template <class Config>
Status switch_stored(const std::filesystem::path& dir, ImPlatform platform,
                     Result<std::optional<Config>> loaded, bool enabled) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return fail(im::shared::channel_not_configured_text(platform));
  Config config = std::move(**loaded);
  config.enabled = enabled;
  config.metadata.updated_at = format_rfc3339(std::chrono::system_clock::now());
  return save(dir, config);
}

Status switch_whatsapp(const std::filesystem::path& dir, bool enabled) {
  const auto path = im::shared::channel_config_path(dir, ImPlatform::Whatsapp);
  auto loaded = im::shared::load_whatsapp_channel_config(path);
  if (!loaded) return fail("read whatsapp config.json failed: " + loaded.error().full_text());
  if (!*loaded) return fail(im::shared::channel_not_configured_text(ImPlatform::Whatsapp));
  im::shared::WhatsAppChannelConfig config = std::move(**loaded);
  config.enabled = enabled;
  if (auto saved = im::shared::save_whatsapp_channel_config(path, config); !saved)
    return fail("write whatsapp config.json failed: " + saved.error().full_text());
  return {};
}

}  // namespace

Result<std::optional<bool>> stored_channel_enabled(const std::filesystem::path& channels_dir,
                                                   ImPlatform platform) {
  const auto& dir = channels_dir;
  switch (platform) {
    case ImPlatform::Dingtalk:
      return enabled_of(im::shared::load_dingtalk_stored_config(dir));
    case ImPlatform::Feishu:
      return enabled_of(im::shared::load_feishu_stored_config(dir));
    case ImPlatform::Wecom:
      return enabled_of(im::shared::load_wecom_stored_config(dir));
    case ImPlatform::Wechat:
      return enabled_of(im::shared::load_wechat_stored_config(dir));
    case ImPlatform::Telegram:
      return enabled_of(im::shared::load_telegram_stored_config(dir));
    case ImPlatform::Whatsapp:
      return enabled_of(im::shared::load_whatsapp_channel_config(im::shared::channel_config_path(dir, ImPlatform::Whatsapp)));
  }
  return fail("unknown channel platform");
}

Status set_channel_enabled(const im::shared::ChannelsRoot& root, ImPlatform platform, bool enabled) {
  const auto& dir = root.channels_dir;
  Status written;
  switch (platform) {
    case ImPlatform::Dingtalk:
      written = switch_stored(dir, platform, im::shared::load_dingtalk_stored_config(dir), enabled);
      break;
    case ImPlatform::Feishu:
      written = switch_stored(dir, platform, im::shared::load_feishu_stored_config(dir), enabled);
      break;
    case ImPlatform::Wecom:
      written = switch_stored(dir, platform, im::shared::load_wecom_stored_config(dir), enabled);
      break;
    case ImPlatform::Wechat:
      written = switch_stored(dir, platform, im::shared::load_wechat_stored_config(dir), enabled);
      break;
    case ImPlatform::Telegram:
      written = switch_stored(dir, platform, im::shared::load_telegram_stored_config(dir), enabled);
      break;
    case ImPlatform::Whatsapp:
      written = switch_whatsapp(dir, enabled);
      break;
  }
  if (!written) return written;
  auto view = im::shared::build_channel_status(
      root, platform, enabled ? im::shared::ChannelState::Connecting : im::shared::ChannelState::Disconnected, std::nullopt);
  if (!view) return tl::unexpected(view.error());
  return {};
}

Status remove_channel_config(const std::filesystem::path& channels_dir, ImPlatform platform) {
  const auto path = im::shared::channel_config_path(channels_dir, platform);
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  if (ec) return {};
  // remove() would take an empty folder too: only a file (or a link) goes.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)))
    return fail(std::make_error_code(std::errc::is_a_directory).message());
  if (!std::filesystem::remove(path, ec) && ec) return fail(ec.message());
  return {};
}

im::shared::ChannelStatusView unconfigured_channel_view(ImPlatform platform) {
  im::shared::ChannelStatusView view;
  view.platform = platform;
  return view;
}

}  // namespace tarvo::web_api
