#include "web_api/channels/whatsapp/whatsapp_descriptor.h"

#include "common/async/task.h"
#include "connector/im/whatsapp/platform_id.h"
#include "web_api/channels/whatsapp/whatsapp_turn_part.h"
#include "web_api/channels/whatsapp/whatsapp_pairing_poll.h"
#include "web_api/channels/whatsapp/whatsapp_channel.h"
#include "web_api/channels/whatsapp/whatsapp_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

void register_whatsapp_channel_routes(V1Router& table) {
  table.path("/channels/whatsapp/allow-from",
             {api("GET", "get_channels_whatsapp_allow_from", get_channels_whatsapp_allow_from),
              api<BodyOf<WhatsappAllowFromRequest>>("PUT", "put_channels_whatsapp_allow_from",
                                                    put_channels_whatsapp_allow_from)});
}

}  // namespace

ImChannelDescriptor whatsapp_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::whatsapp::kWhatsappPlatform;
  d.lifecycle.start = [](std::shared_ptr<WebApiState> state) {
    return start_whatsapp_channel(std::move(state), false);
  };
  d.lifecycle.stop = stop_whatsapp_channel;
  d.lifecycle.begin_registration = begin_whatsapp_registration;
  // The pairing poll the channel core runs itself.
  d.lifecycle.poll_registration = poll_whatsapp_pairing;
  d.turn_hooks = whatsapp_turn_hooks();
  d.register_routes = register_whatsapp_channel_routes;
  d.conversations_unavailable_text = "WhatsApp 会话状态不可用";
  d.conversations_read_position = 5;
  d.delete_publishes_unconfigured = true;
  return d;
}

}  // namespace tarvo::web_api
