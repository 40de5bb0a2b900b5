#pragma once
// The WeCom channel as the channel routes and the restore see it (channel_descriptor.h).
#include "web_api/channels/channel_descriptor.h"

namespace tarvo::web_api {

ImChannelDescriptor wecom_channel_descriptor();

}  // namespace tarvo::web_api
