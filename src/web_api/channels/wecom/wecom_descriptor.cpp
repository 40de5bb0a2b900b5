#include "web_api/channels/wecom/wecom_descriptor.h"

#include "common/async/task.h"
#include "connector/im/wecom/connector.h"
#include "connector/im/wecom/platform_id.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/wecom/wecom_channel.h"
#include "web_api/channels/wecom/wecom_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

void register_wecom_channel_routes(V1Router& table) {
  table.path("/channels/wecom/config", {api<BodyOf<WecomConfigRequest>>("POST", "post_channels_wecom_config",
                                                                        post_channels_wecom_config)});
  table.path("/channels/wecom/registration/scan",
             {api("POST", "post_channels_wecom_registration_scan", post_channels_wecom_registration_scan)});
  table.path("/channels/wecom/registration/scan/{scode}/poll",
             {api("POST", "post_channels_wecom_registration_scan_poll",
                  post_channels_wecom_registration_scan_poll, "scode")});
}

// A WeCom turn whose answer found no connection (the platform gone for a while, or for good once it signed
// the bot out) leaves its channel as a stop does: the answer goes once the connection is back.
class WecomTurnPart final : public ImTurnPart {
 public:
  WecomTurnPart(std::shared_ptr<connector::im::shared::ImConnector> connector, std::string session_id)
      : wecom_(std::dynamic_pointer_cast<connector::im::wecom::WecomConnector>(std::move(connector))),
        session_id_(std::move(session_id)) {}
  // The answer replies to the callback of the message it answers, not the chat's latest.
  bool answer_names_its_message() const override { return true; }
  async::Task<bool> connection_lost(std::shared_ptr<WebApiState>) override {
    if (!wecom_) co_return false;
    co_return co_await wecom_->answer_waits_for_connection(session_id_);
  }

 private:
  std::shared_ptr<connector::im::wecom::WecomConnector> wecom_;
  std::string session_id_;
};

ImTurnHooks wecom_turn_hooks() {
  ImTurnHooks hooks;
  hooks.make_turn_part = [](std::shared_ptr<connector::im::shared::ImConnector> connector,
                            std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<WecomTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

}  // namespace

ImChannelDescriptor wecom_channel_descriptor() {
  ImChannelDescriptor d;
  d.platform = connector::im::wecom::kWecomPlatform;
  d.lifecycle.start = start_wecom_channel;
  d.lifecycle.stop = stop_wecom_channel;
  d.lifecycle.begin_registration = begin_wecom_channel_registration;
  d.turn_hooks = wecom_turn_hooks();
  d.register_routes = register_wecom_channel_routes;
  d.conversations_unavailable_text = "企业微信会话状态不可用";
  d.conversations_read_position = 2;
  d.refuses_registration_poll = true;
  return d;
}

}  // namespace tarvo::web_api
