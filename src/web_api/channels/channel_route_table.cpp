#include "web_api/channels/channel_route_table.h"

#include "web_api/channels/telegram_routes.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_channel_routes(V1Router& table) {
  table.path("/channels", {stub("GET", "get_channels")});
  table.path("/channels/conversations", {stub("GET", "get_channels_conversations")});
  table.path("/channels/dingtalk/greeting", {stub("POST", "post_channels_dingtalk_greeting")});
  table.path("/channels/telegram/config",
             {api<BodyOf<TelegramConfigRequest>>("POST", "post_channels_telegram_config",
                                                 post_channels_telegram_config)});
  table.path("/channels/telegram/pairing",
             {api("POST", "post_channels_telegram_pairing", post_channels_telegram_pairing)});
  table.path("/channels/telegram/pairings/pending",
             {api("GET", "get_channels_telegram_pairings_pending", get_channels_telegram_pairings_pending)});
  table.path("/channels/telegram/pairings/users",
             {api("GET", "get_channels_telegram_pairings_users", get_channels_telegram_pairings_users)});
  table.path("/channels/telegram/pairings/{code}", {api("DELETE", "delete_channels_telegram_pairings_by_code",
                                                        delete_channels_telegram_pairings_by_code, "code")});
  table.path("/channels/telegram/pairings/{code}/approve",
             {api("POST", "post_channels_telegram_pairings_approve", post_channels_telegram_pairings_approve,
                  "code")});
  table.path("/channels/telegram/users/{user_id}",
             {api("DELETE", "delete_channels_telegram_users_by_user_id",
                  delete_channels_telegram_users_by_user_id, "user_id")});
  table.path("/channels/wecom/config", {stub("POST", "post_channels_wecom_config")});
  table.path("/channels/wecom/registration/scan", {stub("POST", "post_channels_wecom_registration_scan")});
  table.path("/channels/wecom/registration/scan/{scode}/poll",
             {stub("POST", "post_channels_wecom_registration_scan_poll")});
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
