/*
 * Fills in the record through which the shared channel code handles Telegram: its lifecycle
 * functions, its turn hooks, its fixed texts and the registration of its HTTP routes. The record
 * keeps no state and is returned by value. It carries a pointer to the route function, so building
 * it registers nothing; the routes enter a table only when that pointer is called with one.
 */
#include "web_api/channels/telegram/telegram_descriptor.h"

#include "common/async/task.h"
#include "connector/im/telegram/platform_id.h"
#include "web_api/channels/telegram/telegram_turn_part.h"
#include "web_api/channels/telegram/telegram_channel.h"
#include "web_api/channels/telegram/telegram_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

void register_telegram_channel_routes(V1Router& table) {
  // The one route here that names a request body type; the others pass their handler alone.
  table.path("/channels/telegram/config",
             {api<BodyOf<TelegramConfigRequest>>("POST", "post_channels_telegram_config",
                                                 post_channels_telegram_config)});
  table.path("/channels/telegram/pairing",
             {api("POST", "post_channels_telegram_pairing", post_channels_telegram_pairing)});
  table.path("/channels/telegram/pairings/pending",
             {api("GET", "get_channels_telegram_pairings_pending", get_channels_telegram_pairings_pending)});
  table.path("/channels/telegram/pairings/users",
             {api("GET", "get_channels_telegram_pairings_users", get_channels_telegram_pairings_users)});
  // The last argument repeats the name in the path's braces, so change the two together. By shape
  // "pending" and "users" fit {code} as well, but those paths take GET and this one DELETE.
  table.path("/channels/telegram/pairings/{code}", {api("DELETE", "delete_channels_telegram_pairings_by_code",
                                                        delete_channels_telegram_pairings_by_code, "code")});
  table.path("/channels/telegram/pairings/{code}/approve",
             {api("POST", "post_channels_telegram_pairings_approve", post_channels_telegram_pairings_approve,
                  "code")});
  table.path("/channels/telegram/users/{user_id}",
             {api("DELETE", "delete_channels_telegram_users_by_user_id",
                  delete_channels_telegram_users_by_user_id, "user_id")});
}

}  // namespace

ImChannelDescriptor telegram_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::telegram::kTelegramPlatform;
  d.lifecycle.start = start_telegram_channel;
  d.lifecycle.stop = stop_telegram_channel;
  d.lifecycle.restore = restore_telegram_channel;
  // Called here and its result stored, unlike the lifecycle fields above, which hold the functions
  // themselves.
  d.turn_hooks = telegram_turn_hooks();
  d.register_routes = register_telegram_channel_routes;
  d.conversations_unavailable_text = "Telegram 会话状态不可用";
  d.conversations_read_position = 0;
  d.delete_publishes_unconfigured = true;
  d.registration_refusal = "Telegram 请直接填写 Bot Token 配置。";
  d.refuses_registration_poll = true;
  return d;
}

}  // namespace tarvo::web_api
