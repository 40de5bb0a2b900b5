#include "web_api/channels/channel_route_table.h"

#include "web_api/channels/channel_routes.h"
#include "web_api/channels/dingtalk_routes.h"
#include "web_api/channels/telegram_routes.h"
#include "web_api/channels/wecom_routes.h"
#include "web_api/channels/whatsapp_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_channel_routes(V1Router& table) {
  table.path("/channels", {api("GET", "get_channels", get_channels)});
  table.path("/channels/conversations",
             {api<QueryOf<ChannelConversationsQuery>>("GET", "get_channels_conversations",
                                                      get_channels_conversations)});
  table.path("/channels/dingtalk/greeting", {api("POST", "post_channels_dingtalk_greeting", post_channels_dingtalk_greeting)});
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
  table.path("/channels/wecom/config", {api<BodyOf<WecomConfigRequest>>("POST", "post_channels_wecom_config",
                                                                         post_channels_wecom_config)});
  table.path("/channels/wecom/registration/scan",
             {api("POST", "post_channels_wecom_registration_scan", post_channels_wecom_registration_scan)});
  table.path("/channels/wecom/registration/scan/{scode}/poll",
             {api("POST", "post_channels_wecom_registration_scan_poll", post_channels_wecom_registration_scan_poll,
                  "scode")});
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
