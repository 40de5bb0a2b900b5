#include "web_api/channels/channel_route_table.h"

#include "web_api/channels/channel_routes.h"
#include "web_api/channels/whatsapp_routes.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_channel_routes(V1Router& table) {
  table.path("/channels", {api("GET", "get_channels", get_channels)});
  table.path("/channels/conversations",
             {api<QueryOf<ChannelConversationsQuery>>("GET", "get_channels_conversations",
                                                      get_channels_conversations)});
  table.path("/channels/dingtalk/greeting", {stub("POST", "post_channels_dingtalk_greeting")});
  table.path("/channels/telegram/config", {stub("POST", "post_channels_telegram_config")});
  table.path("/channels/telegram/pairing", {stub("POST", "post_channels_telegram_pairing")});
  table.path("/channels/telegram/pairings/pending", {stub("GET", "get_channels_telegram_pairings_pending")});
  table.path("/channels/telegram/pairings/users", {stub("GET", "get_channels_telegram_pairings_users")});
  table.path("/channels/telegram/pairings/{code}",
             {stub("DELETE", "delete_channels_telegram_pairings_by_code")});
  table.path("/channels/telegram/pairings/{code}/approve",
             {stub("POST", "post_channels_telegram_pairings_approve")});
  table.path("/channels/telegram/users/{user_id}",
             {stub("DELETE", "delete_channels_telegram_users_by_user_id")});
  table.path("/channels/wecom/config", {stub("POST", "post_channels_wecom_config")});
  table.path("/channels/wecom/registration/scan", {stub("POST", "post_channels_wecom_registration_scan")});
  table.path("/channels/wecom/registration/scan/{scode}/poll",
             {stub("POST", "post_channels_wecom_registration_scan_poll")});
  table.path("/channels/whatsapp/allow-from",
             {api("GET", "get_channels_whatsapp_allow_from", get_channels_whatsapp_allow_from),
              api<BodyOf<WhatsappAllowFromRequest>>("PUT", "put_channels_whatsapp_allow_from",
                                                    put_channels_whatsapp_allow_from)});
  table.path("/channels/{platform}",
             {api("GET", "get_channels_by_platform", get_channels_by_platform, "platform"),
              api("DELETE", "delete_channels_by_platform", delete_channels_by_platform, "platform")});
  table.path("/channels/{platform}/enabled",
             {api<BodyOf<ChannelEnabledPatch>>("PATCH", "patch_channels_enabled", patch_channels_enabled,
                                               "platform")});
  table.path("/channels/{platform}/registration",
             {api("POST", "post_channels_registration", post_channels_registration, "platform")});
  table.path("/channels/{platform}/registration/{device_code}/poll",
             {api("POST", "post_channels_registration_poll", post_channels_registration_poll, "platform",
                  "device_code")});
  table.path("/channels/{platform}/secret/reveal",
             {api("POST", "post_channels_secret_reveal", post_channels_secret_reveal, "platform")});
}

}  // namespace tarvo::web_api
