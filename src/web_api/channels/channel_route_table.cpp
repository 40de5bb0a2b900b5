#include "web_api/channels/channel_route_table.h"

#include "web_api/channels/wecom_routes.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_channel_routes(V1Router& table) {
  table.path("/channels", {stub("GET", "get_channels")});
  table.path("/channels/conversations", {stub("GET", "get_channels_conversations")});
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
  table.path("/channels/wecom/config", {api<BodyOf<WecomConfigRequest>>("POST", "post_channels_wecom_config",
                                                                         post_channels_wecom_config)});
  table.path("/channels/wecom/registration/scan",
             {api("POST", "post_channels_wecom_registration_scan", post_channels_wecom_registration_scan)});
  table.path("/channels/wecom/registration/scan/{scode}/poll",
             {api("POST", "post_channels_wecom_registration_scan_poll", post_channels_wecom_registration_scan_poll,
                  "scode")});
  table.path("/channels/whatsapp/allow-from", {stub("GET", "get_channels_whatsapp_allow_from"),
                                               stub("PUT", "put_channels_whatsapp_allow_from")});
  table.path("/channels/{platform}",
             {stub("GET", "get_channels_by_platform"), stub("DELETE", "delete_channels_by_platform")});
  table.path("/channels/{platform}/enabled", {stub("PATCH", "patch_channels_enabled")});
  table.path("/channels/{platform}/registration", {stub("POST", "post_channels_registration")});
  table.path("/channels/{platform}/registration/{device_code}/poll",
             {stub("POST", "post_channels_registration_poll")});
  table.path("/channels/{platform}/secret/reveal", {stub("POST", "post_channels_secret_reveal")});
}

}  // namespace tarvo::web_api
