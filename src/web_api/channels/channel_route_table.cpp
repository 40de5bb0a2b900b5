#include "web_api/channels/channel_route_table.h"

#include "web_api/channels/channel_descriptor.h"
#include "web_api/channels/channel_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_channel_routes(V1Router& table) {
  table.path("/channels", {api("GET", "get_channels", get_channels)});
  table.path("/channels/conversations",
             {api<QueryOf<ChannelConversationsQuery>>("GET", "get_channels_conversations",
                                                      get_channels_conversations)});
  // The routes each platform adds, before the ones every platform answers.
  for (const ImChannelDescriptor& descriptor : im_channel_descriptors())
    if (descriptor.register_routes) descriptor.register_routes(table);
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
