#pragma once
// The one list of IM platforms: a new platform is one more X(<name>) here, in the order of the cards and
// of every per-platform walk. Each layer that keeps a part of a platform expands the list into its own
// look-ups, so that a platform listed here and missing a part fails the link instead of running without it:
//   connector/im/shared/im_platforms.cpp  connector::im::<name>::<name>_platform_descriptor()
//                                         (connector/im/<name>/platform.h)
//   web_api/channels/im_channels.cpp      web_api::<name>_channel_descriptor()
//                                         (web_api/channels/<name>/<name>_descriptor.h)
// A platform's name here is also its id text (connector/im/<name>/platform_id.h).
#define TARVO_IM_PLATFORMS(X) X(dingtalk) X(feishu) X(wecom) X(wechat) X(telegram) X(whatsapp)

// What those two files make of each name: its part's declaration (at file scope, and inside
// tarvo::web_api) and its part in a braced list.
#define TARVO_IM_PLATFORM_DECLARATION(name) \
  namespace tarvo::connector::im::name {    \
  shared::ImPlatformDescriptor name##_platform_descriptor();  \
  }
#define TARVO_IM_PLATFORM_DESCRIPTOR(name) name::name##_platform_descriptor(),
#define TARVO_IM_CHANNEL_DECLARATION(name) ImChannelDescriptor name##_channel_descriptor();
#define TARVO_IM_CHANNEL_DESCRIPTOR(name) name##_channel_descriptor(),
// Its id text, registered when the program starts (shared/im_platforms.cpp).
#define TARVO_IM_PLATFORM_ID(name) std::string_view(#name),
