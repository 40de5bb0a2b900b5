#include "connector/im/whatsapp/platform.h"

#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/stored_config.h"
#include "logging/logging.h"

namespace tarvo::connector::im::whatsapp {
namespace {

constexpr const char* kTarget = "app_lib::connector::im::config_store";
// Its file has its own lax reader and keeps no secret: the card never fails.
Result<shared::ChannelStatusView> whatsapp_build_status(const shared::ChannelsRoot& root,
                                                        shared::ChannelState state,
                                                        std::optional<std::string> last_error) {
  auto loaded =
      load_whatsapp_channel_config(shared::channel_config_path(root.channels_dir, kWhatsappPlatform));
  if (!loaded) TLOG_WARN(kTarget, "[whatsapp] read config.json failed: {}", loaded.error().full_text());
  shared::ChannelStatusView view = shared::unconfigured_channel_status(kWhatsappPlatform);
  if (loaded && *loaded) {
    view.configured = true;
    view.enabled = (*loaded)->enabled;
    view.connection = view.enabled ? state : shared::ChannelState::Disconnected;
  }
  view.last_error = std::move(last_error);
  return view;
}

Result<std::optional<bool>> whatsapp_stored_enabled(const std::filesystem::path& channels_dir) {
  return shared::stored_enabled_of(
      load_whatsapp_channel_config(shared::channel_config_path(channels_dir, kWhatsappPlatform)));
}

// No `updatedAt` here; the read and write failures say which file.
Status whatsapp_write_enabled(const std::filesystem::path& channels_dir, bool enabled) {
  const auto path = shared::channel_config_path(channels_dir, kWhatsappPlatform);
  auto loaded = load_whatsapp_channel_config(path);
  if (!loaded) return fail("read whatsapp config.json failed: " + loaded.error().full_text());
  if (!*loaded) return fail(shared::channel_not_configured_text(kWhatsappPlatform));
  WhatsAppChannelConfig config = std::move(**loaded);
  config.enabled = enabled;
  if (auto saved = save_whatsapp_channel_config(path, config); !saved)
    return fail("write whatsapp config.json failed: " + saved.error().full_text());
  return {};
}

}  // namespace

shared::ImPlatformDescriptor whatsapp_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kWhatsappPlatform;
  d.display_name = "WhatsApp";
  d.card_name = "WhatsApp";
  d.store_name = "WhatsApp";
  d.secret_unavailable_text = "WhatsApp secret is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.streams_by_editing = true,
                    .receives_files = true,
                    .private_chats = true,
                    .sign_in = shared::ImSignIn::AccountQrCode};
  d.view_position = 5;
  d.answers_busy_with_notice = true;
  d.build_status = whatsapp_build_status;
  d.stored_enabled = whatsapp_stored_enabled;
  d.write_enabled = whatsapp_write_enabled;
  // Its secret is never shown.
  return d;
}

}  // namespace tarvo::connector::im::whatsapp
